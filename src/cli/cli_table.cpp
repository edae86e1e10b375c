#include "cli_table.h"

#include <QHash>

#include <algorithm>
#include <cstring>

namespace {

bool contains(const std::vector<const cli_option *> &list, const cli_option *o)
{
    return std::find(list.begin(), list.end(), o) != list.end();
}

// Every option of the table, once.
std::vector<const cli_option *> all_options()
{
    std::vector<const cli_option *> all = cli_program_options();
    for (const cli_command &c : cli_commands())
        for (const cli_option *o : c.options)
            if (!contains(all, o))
                all.push_back(o);
    return all;
}

const cli_option *option_named(const std::vector<const cli_option *> &all, const QString &name)
{
    for (const cli_option *o : all)
        if (name == QLatin1String(o->name))
            return o;
    return nullptr;
}

const cli_command *command_named(const QString &name)
{
    for (const cli_command &c : cli_commands())
        if (name == QLatin1String(c.name))
            return &c;
    return nullptr;
}

// "--drive X", "--verify[=SECONDS]"
QString option_head(const cli_option &o)
{
    QString head = QLatin1String(o.name);
    if (o.value_optional)
        head += QStringLiteral("[=%1]").arg(QLatin1String(o.value));
    else if (o.value)
        head += QLatin1Char(' ') + QLatin1String(o.value);
    return head;
}

// "info IMAGE [--json] [--library FILE]" after `lead`, in lines of at most
// 80 characters; a line carried on starts below the operand.
QString synopsis(const cli_command &c, const QString &lead)
{
    QStringList parts{QLatin1String(c.name)};
    if (c.operand)
        parts << QLatin1String(c.operand);
    for (const cli_option *o : c.options)
        parts << QStringLiteral("[%1]").arg(option_head(*o));
    const QString indent(lead.size() + static_cast<int>(std::strlen(c.name)) + 1, QLatin1Char(' '));
    QString text = lead + parts.takeFirst();
    int line_start = 0;
    for (const QString &part : parts) {
        if (text.size() - line_start + 1 + part.size() > 80) {
            text += QLatin1Char('\n');
            line_start = text.size();
            text += indent + part;
        } else {
            text += QLatin1Char(' ') + part;
        }
    }
    return text + QLatin1Char('\n');
}

QString option_line(const cli_option &o)
{
    return QStringLiteral("  %1%2\n").arg(option_head(o), -24).arg(QString::fromUtf8(o.help));
}

QString indented(const char *text, const char *indent)
{
    QString out;
    for (const QString &line : QString::fromUtf8(text).split(QLatin1Char('\n')))
        out += QLatin1String(indent) + line + QLatin1Char('\n');
    return out;
}

QString exit_codes()
{
    QString text = QStringLiteral("exit codes:\n");
    for (const cli_exit_info &info : cli_exit_table)
        text += QStringLiteral("  %1  %2\n").arg(static_cast<int>(info.code), 2).arg(QLatin1String(info.text));
    return text;
}

} // namespace

QString cli_program_name()
{
    const QString launcher = qEnvironmentVariable("ORV_LAUNCHER_NAME");
    return launcher.isEmpty() ? QStringLiteral("orv_upgrade_cli") : launcher;
}

cli_request parse_cli(const QStringList &args, QString &error)
{
    const std::vector<const cli_option *> all = all_options();
    cli_request req;
    // What was given: the options with their values, in order, and the
    // operands.
    struct given
    {
        const cli_option *option;
        QString value;
    };
    std::vector<given> options;
    QStringList operands;
    // An operand right after an option whose value goes joined to it
    // (--verify 5): what was meant, for the error.
    QHash<QString, QString> joined_hint;
    const cli_option *bare_optional = nullptr;
    const auto fail = [&error](const QString &text) {
        if (error.isEmpty())
            error = text;
    };
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--")) {
            operands += args.mid(i + 1);
            break;
        }
        if (a == QLatin1String("-h")) {
            req.help = true;
            continue;
        }
        if (!a.startsWith(QLatin1String("--"))) {
            if (a.startsWith(QLatin1Char('-')) && a.size() > 1)
                fail(QStringLiteral("unknown option %1").arg(a));
            else
                operands += a;
            if (bare_optional)
                joined_hint.insert(a, QStringLiteral("%1 takes its value joined to it: %1=%2")
                                          .arg(QLatin1String(bare_optional->name), a));
            bare_optional = nullptr;
            continue;
        }
        bare_optional = nullptr;
        const int eq = a.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? a : a.left(eq);
        const cli_option *o = option_named(all, name);
        if (!o) {
            fail(QStringLiteral("unknown option %1").arg(name));
            continue;
        }
        QString value;
        if (!o->value) {
            if (eq >= 0)
                fail(QStringLiteral("%1 takes no value").arg(name));
        } else if (eq >= 0) {
            value = a.mid(eq + 1);
        } else if (o->value_optional) {
            // Left out: take() gets a null text.
            bare_optional = o;
        } else if (i + 1 < args.size() && !args.at(i + 1).startsWith(QLatin1String("--"))) {
            value = args.at(++i);
        } else {
            fail(QStringLiteral("%1 needs a value").arg(name));
            continue;
        }
        options.push_back({o, value});
    }
    // Known before anything else can be wrong: whether the answer is to be
    // JSON, and whether help was asked for.
    for (const given &g : options)
        if (!g.option->value)
            g.option->take(req, QString());

    if (!operands.isEmpty()) {
        req.command = command_named(operands.first());
        if (!req.command)
            fail(QStringLiteral("unknown command %1").arg(operands.first()));
        operands.removeFirst();
    }
    if (req.help || req.version || !error.isEmpty())
        return req;
    if (!req.command) {
        fail(QStringLiteral("no command given"));
        return req;
    }
    const cli_command &c = *req.command;
    if (c.operand) {
        if (operands.isEmpty())
            fail(QStringLiteral("%1 needs %2").arg(QLatin1String(c.name), QLatin1String(c.operand_text)));
        else
            req.image = operands.takeFirst();
    }
    if (!operands.isEmpty())
        fail(joined_hint.value(operands.first(), QStringLiteral("unexpected argument %1").arg(operands.first())));
    for (std::size_t i = 0; i < options.size() && error.isEmpty(); ++i) {
        const given &g = options[i];
        if (!contains(c.options, g.option)) {
            fail(QStringLiteral("%1 does not go with %2").arg(QLatin1String(g.option->name), QLatin1String(c.name)));
            break;
        }
        // A value says one thing: given twice, the line is wrong, even with
        // the same value twice.
        for (std::size_t j = 0; j < i; ++j)
            if (g.option->value && options[j].option == g.option)
                fail(QStringLiteral("%1 is given more than once").arg(QLatin1String(g.option->name)));
        if (g.option->value)
            fail(g.option->take(req, g.value));
    }
    if (error.isEmpty() && c.check)
        fail(c.check(req));
    return req;
}

QString cli_help(const cli_command *command)
{
    const QString name = cli_program_name();
    QString text;
    if (command) {
        text += synopsis(*command, QStringLiteral("usage: %1 ").arg(name)) + QLatin1Char('\n');
        text += indented(command->help, "");
        text += QStringLiteral("\noptions:\n");
        for (const cli_option *o : command->options)
            text += option_line(*o);
        return text + QLatin1Char('\n') + exit_codes();
    }
    text += QStringLiteral("usage: %1 COMMAND [OPTIONS]\n"
                           "       %1 COMMAND --help\n\n"
                           "The upgrade tool's jobs from a script: the same firmware library, lock and rules as the "
                           "window.\n\ncommands:\n")
                .arg(name);
    for (const cli_command &c : cli_commands())
        text += synopsis(c, QStringLiteral("  ")) + indented(c.help, "      ");
    text += QStringLiteral("\noptions:\n");
    for (const cli_option *o : all_options())
        text += option_line(*o);
    text += QStringLiteral(
        "\nResults go to standard output; the diagnostic lines and messages go to standard error.\n"
        "An interrupt (Ctrl-C, Ctrl-\\, SIGTERM, SIGHUP, closing the console) during the library's upgrade\n"
        "call is held until the call has returned; the program then ends as the interrupt would have\n"
        "ended it. Before the call it ends the program at once. A closed pipe never stops an upgrade.\n"
        "upgrade --each ends at once on an interrupt between two devices, after its summary; during a\n"
        "device's upgrade the interrupt is held until that device's result is out.\n\n");
    return text + exit_codes();
}
