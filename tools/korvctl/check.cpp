// check.cpp - check: korvend.rc read as korvend reads it, one line per problem.
//
// The daemon's own reader finds the problems (configcheck.h), so check says exactly what korvend
// says of the same file at start; besides, the shell wrapper of $KORVEND_HOME is looked at, as
// the daemon would find it when started in this environment.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "commands.h"
#include "configreader.h"
#include "ctlutil.h"

int Check(Context& ctx, const ScannedArgs& args) {
    const std::string path = args.Value("-c", ctx.configPath);
    ConfigValues values;
    switch (ReadConfig(path.c_str(), ctx.home, values)) {
        case ConfigRead::Ok: break;
        case ConfigRead::CannotOpen: {
            const std::string why = strerror(errno);
            return Fail("cannot open configuration file " + Printable(path) + ": " + why);
        }
        case ConfigRead::CannotRead: return Fail("cannot read configuration file " + Printable(path));
        case ConfigRead::NotRegular: return Fail("configuration file " + Printable(path) + " is not a regular file");
        case ConfigRead::Empty: return Fail("configuration file " + Printable(path) + " is empty; korvend does not start");
    }
    std::string wrapper = ShellWrapperProblem(getenv("KORVEND_HOME"));
    if (!wrapper.empty()) values.problems.push_back({0, wrapper});
    // Escaped as the daemon's operator log escapes the same line.
    for (const ConfigProblem& problem : values.problems) std::cout << Printable(ProblemLine(path, problem)) << "\n";
    return values.problems.empty() ? kExitOk : kExitFailed;
}
