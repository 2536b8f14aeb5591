// (in progress)
#include "commands/run_command.h"
#include "cli/diagnostics.h"
namespace tulvane {
void cmd_run(const Invocation&) { fail(Token::command_unknown); }
}
