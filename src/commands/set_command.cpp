// (in progress)
#include "commands/set_command.h"
#include "cli/diagnostics.h"
namespace tulvane {
void cmd_set(const Invocation&) { fail(Token::command_unknown); }
}
