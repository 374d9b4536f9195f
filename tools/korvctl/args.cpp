// args.cpp - the argument scanner of korvctl (rules in args.h).
#include "args.h"

#include <algorithm>
#include <cstring>

#include "ctlutil.h"

namespace {

// Compares the whole argument with each help spelling of the rule set, so "--help=x" is not taken
// as help.
bool IsHelp(const ArgRules& rules, const std::string& arg) {
    return std::any_of(rules.help.begin(), rules.help.end(), [&](const char* h) { return arg == h; });
}

// Matches the whole argument against each spec's name or alias and returns the first spec in rule
// order that fits.
const OptionSpec* FindOption(const ArgRules& rules, const std::string& arg) {
    for (const OptionSpec& spec : rules.options)
        if (arg == spec.name || (spec.alias && arg == spec.alias)) return &spec;
    return nullptr;
}

// "--name=value" of a long option that takes a value; nullptr for anything else.
const OptionSpec* FindJoined(const ArgRules& rules, const std::string& arg, std::string& value) {
    // The name must be exactly what comes before the first '=', and the value is everything after
    // it: "--x=a=b" gives "a=b" and "--x=" an empty value. Only value-taking specs match, and
    // never through an alias.
    size_t eq = arg.find('=');
    if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos) return nullptr;
    for (const OptionSpec& spec : rules.options)
        if (spec.takesValue && arg.compare(0, eq, spec.name) == 0 && strlen(spec.name) == eq) {
            value = arg.substr(eq + 1);
            return &spec;
        }
    return nullptr;
}

// Records where and why the scan stopped; the options and operands gathered before index `at` stay
// in `scanned`.
ScannedArgs& Stop(ScannedArgs& scanned, size_t at, ScanProblem problem, const std::string& culprit,
                  const OptionSpec* spec = nullptr) {
    scanned.next = at;
    scanned.problem = problem;
    scanned.culprit = culprit;
    scanned.culpritSpec = spec;
    return scanned;
}

}  // namespace

// Looks only at spec->name, so an option given by its alias still counts under its long name.
bool ScannedArgs::Has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const ScannedOption& o) { return name == o.spec->name; });
}

// Searches from the back so the last occurrence wins: "--x a --x b" yields "b".
std::string ScannedArgs::Value(const std::string& name, const std::string& fallback) const {
    for (auto o = options.rbegin(); o != options.rend(); ++o)
        if (name == o->spec->name) return o->value;
    return fallback;
}

std::string ScannedArgs::Operand(size_t index) const { return index < operands.size() ? operands[index] : ""; }

std::vector<std::string> ScannedArgs::OperandsFrom(size_t index) const {
    if (index >= operands.size()) return {};
    return std::vector<std::string>(operands.begin() + static_cast<long>(index), operands.end());
}

ScannedArgs ScanArgs(const std::vector<std::string>& args, const ArgRules& rules) {
    ScannedArgs scanned;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Only the first "--" ends the options; any later "--" is taken as an operand.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // An empty argument is an operand, while a lone "-" goes on to the option lookup.
        if (optionsEnded || arg.empty() || arg[0] != '-') {
            // The operand is not consumed: `next` points at it, so the caller can scan the command
            // name and what follows under other rules.
            if (rules.stopAtOperand) {
                scanned.next = i;
                return scanned;
            }
            // Checked before pushing: with maxOperands 1, the second operand stops the scan at its
            // own index.
            if (scanned.operands.size() == rules.maxOperands)
                return Stop(scanned, i, ScanProblem::TooManyOperands, arg);
            scanned.operands.push_back(arg);
            continue;
        }
        // Help is tested before the option lookup, so it wins even if a spec shares that spelling.
        if (IsHelp(rules, arg)) return Stop(scanned, i, ScanProblem::Help, arg);
        std::string value;
        const OptionSpec* spec = FindOption(rules, arg);
        if (spec && spec->takesValue) {
            // The next argument is taken whatever it looks like, even "--" or another option.
            if (i + 1 >= args.size()) return Stop(scanned, i, ScanProblem::MissingValue, arg, spec);
            value = args[++i];
        } else if (!spec) {
            // A spelling not found as a whole may still be a joined "--name=value"; a flag written
            // with "=value" matches nothing here and counts as unknown.
            spec = FindJoined(rules, arg, value);
            if (!spec) return Stop(scanned, i, ScanProblem::UnknownOption, arg);
        }
        // A flag whose spec has an `acceptable` check is tested with an empty value.
        if (spec->acceptable && !spec->acceptable(value)) return Stop(scanned, i, ScanProblem::BadValue, arg, spec);
        scanned.options.push_back({spec, value});
    }
    scanned.next = args.size();
    return scanned;
}

std::string ScanProblemText(const std::string& command, const ArgRules& rules, const ScannedArgs& scanned) {
    const std::string& arg = scanned.culprit;
    // Before the command only a missing value has its own text; every other problem reads as an
    // unknown option.
    if (command.empty()) {
        if (scanned.problem == ScanProblem::MissingValue) return arg + " needs an argument";
        return "unknown option " + Printable(arg);
    }
    // A command with no options and no operands gets this text whatever the problem was.
    if (rules.options.empty() && rules.maxOperands == 0) return command + " takes no arguments";
    switch (scanned.problem) {
    case ScanProblem::BadValue:
        return command + ": " + scanned.culpritSpec->refusal;
    case ScanProblem::TooManyOperands:
        return command + ": " + (rules.tooMany ? std::string(rules.tooMany) : "unexpected argument " + Printable(arg));
    default:   // an option without its value reads as an option not known
        return command + ": unknown option " + Printable(arg);
    }
}
