// Loads the .env file into the process environment (never overriding a
// variable already set) and tells os.environ about what it set: the core
// reads the C environment, Python code reads os.environ, and both must agree.
#pragma once

#include "settings/dotenv.h"

namespace orvane::py {

// Loads .env (see settings/dotenv.h) and mirrors what it set into os.environ.
void LoadDotEnvIntoProcess();
// Mirrors an earlier load's variables into os.environ.
void MirrorIntoOsEnviron(const settings::DotEnvLoad& load);

}  // namespace orvane::py
