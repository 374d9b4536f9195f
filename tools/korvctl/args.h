// args.h - the one argument scanner of korvctl: the options before the command and those of
// every command go through it.
//
// Rules: an argument beginning with '-' is an option (a lone "-" too); a long option's value is
// the next argument, whatever it looks like, or follows an '=' ("--older-than=2d"); a short
// alias takes its value only as the next argument; "--" ends the options; "--help" (and the
// rule set's other help spellings) asks for help. Scanning goes in command-line order and stops
// at the first problem, so what was found before it is kept and what follows is not looked at.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct OptionSpec {
    const char* name;          // "--older-than", or "-c" for an option without a long form
    const char* alias;         // a short spelling such as "-y", or nullptr
    bool takesValue;
    // For an option with a value: whether the value is acceptable, judged where it stands (nullptr:
    // any value), and what is said when it is not.
    bool (*acceptable)(const std::string& value) = nullptr;
    const char* refusal = nullptr;
};

constexpr size_t kAnyNumber = static_cast<size_t>(-1);

struct ArgRules {
    std::vector<OptionSpec> options;
    size_t maxOperands = kAnyNumber;
    bool stopAtOperand = false;        // the first operand ends the scan (the command name)
    std::vector<const char*> help = {"--help"};
    const char* tooMany = nullptr;     // said of an operand beyond maxOperands; nullptr: "unexpected argument <arg>"
};

enum class ScanProblem { None, Help, UnknownOption, MissingValue, BadValue, TooManyOperands };

struct ScannedOption {
    const OptionSpec* spec;
    std::string value;
};

struct ScannedArgs {
    std::vector<ScannedOption> options;   // in command-line order
    std::vector<std::string> operands;
    size_t next = 0;                      // index of the first argument not consumed
    ScanProblem problem = ScanProblem::None;
    std::string culprit;                  // the argument at fault, as written
    const OptionSpec* culpritSpec = nullptr;   // for MissingValue and BadValue

    // Whether the option (by its name) was given.
    bool Has(const std::string& name) const;
    // Its value as last given, or `fallback`.
    std::string Value(const std::string& name, const std::string& fallback = "") const;
    // The operand at `index`, or empty; the operands from `index` on.
    std::string Operand(size_t index) const;
    std::vector<std::string> OperandsFrom(size_t index) const;
};

ScannedArgs ScanArgs(const std::vector<std::string>& args, const ArgRules& rules);

// What a usage error says about a scan problem other than Help. `command` is empty for the options
// before the command.
std::string ScanProblemText(const std::string& command, const ArgRules& rules, const ScannedArgs& scanned);
