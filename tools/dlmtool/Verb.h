// dlmtool's verbs: each verb_*.cpp registers its commands with DLMTOOL_VERB.
#pragma once

#include <QStringList>
#include <QTextStream>

#include <vector>

namespace dlm::tool {

using VerbFunction = int (*)(const QStringList& arguments);

struct Verb {
    const char* name;
    const char* usage;  // arguments after the verb, for the help text
    VerbFunction run;
};

std::vector<Verb>& Verbs();

struct VerbRegistration {
    explicit VerbRegistration(Verb verb) { Verbs().push_back(verb); }
};

QTextStream& out();
QTextStream& err();

// Prints "dlmtool: message" on standard error and returns exit code 1.
int fail(const QString& message);

} // namespace dlm::tool

#define DLMTOOL_CONCAT_INNER(a, b) a##b
#define DLMTOOL_CONCAT(a, b) DLMTOOL_CONCAT_INNER(a, b)
#define DLMTOOL_VERB(name, usage, function) \
    static const ::dlm::tool::VerbRegistration DLMTOOL_CONCAT(verbRegistration, __LINE__)( \
        ::dlm::tool::Verb{name, usage, function})
