#pragma once

#include "base/invocation.h"

namespace tulvane {

// tulvane [--keychain PATH] import NAMESPACE: stores the NAME=VALUE lines of
// standard input (commands/env_file.h) in the namespace with one write,
// keeping its other values. Every line is checked before the store is read.
// Returns once every name is reported; every failure ends the process.
void cmd_import(const Invocation& invocation);

}  // namespace tulvane
