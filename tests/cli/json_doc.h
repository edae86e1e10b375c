#pragma once

// docs/json.md as the test reads it: the keys of every object and of each
// command, each with its types and whether it is always there; and the
// check of one object of the program against it.

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

class json_doc
{
public:
    explicit json_doc(const QString &path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            error_ = QStringLiteral("cannot read %1").arg(path);
            return;
        }
        static const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\| ([^|]+) \\| ([^|]*)"));
        QString section;
        for (const QString &raw : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
            const QString line = raw.trimmed();
            if (line.startsWith(QLatin1String("## "))) {
                section = line.mid(3).remove(QLatin1Char('`'));
                if (section == QLatin1String("Every object"))
                    section.clear();
                continue;
            }
            const QRegularExpressionMatch m = row.match(line);
            if (!m.hasMatch())
                continue;
            key k;
            k.types = m.captured(2).trimmed().split(QStringLiteral(" or "));
            k.always = m.captured(3).trimmed().startsWith(QLatin1String("always"));
            sections_[section][m.captured(1)] = k;
        }
        if (sections_.isEmpty())
            error_ = QStringLiteral("%1 lists no keys").arg(path);
    }

    const QString &error() const { return error_; }

    // What is wrong with `o` as the document describes it: keys it does not
    // list, values of another type, `always` keys that are missing.
    QStringList problems(const QJsonObject &o) const
    {
        QStringList out;
        const QString command = o.value(QStringLiteral("command")).isNull()
                                    ? QStringLiteral("--version")
                                    : o.value(QStringLiteral("command")).toString();
        QMap<QString, key> keys = sections_.value(QString());
        const QMap<QString, key> own = sections_.value(command);
        for (auto it = own.begin(); it != own.end(); ++it)
            keys.insert(it.key(), it.value());
        // A wrong command line, or a failure before the command's work began,
        // has the frame (and the library's Chinese text) only.
        const QString result = o.value(QStringLiteral("result")).toString();
        const bool frame_only = result == QLatin1String("usage") || result == QLatin1String("internal")
                                || result == QLatin1String("library");
        walk(o, QString(), keys, frame_only, out);
        return out;
    }

    // The same for a line that is not the program's result: a progress or
    // a record line, against the keys of `section` alone.
    QStringList problems_as(const QJsonObject &o, const QString &section) const
    {
        QStringList out;
        if (!sections_.contains(section))
            return {QStringLiteral("docs/json.md has no section %1").arg(section)};
        walk(o, QString(), sections_.value(section), false, out);
        return out;
    }

private:
    struct key
    {
        QStringList types;
        bool always = false;
    };

    static QString type_of(const QJsonValue &v)
    {
        switch (v.type()) {
        case QJsonValue::Null:
            return QStringLiteral("null");
        case QJsonValue::Bool:
            return QStringLiteral("boolean");
        case QJsonValue::Double:
            return v.toDouble() == double(qint64(v.toDouble())) ? QStringLiteral("integer") : QStringLiteral("number");
        case QJsonValue::String:
            return QStringLiteral("string");
        case QJsonValue::Array:
            return QStringLiteral("array");
        case QJsonValue::Object:
            return QStringLiteral("object");
        case QJsonValue::Undefined:
            break;
        }
        return QStringLiteral("undefined");
    }

    static QString joined(const QString &prefix, const QString &name)
    {
        return prefix.isEmpty() ? name : prefix + QLatin1Char('.') + name;
    }

    void check_value(const QJsonValue &v, const QString &path, const QMap<QString, key> &keys, bool frame_only,
                     QStringList &out) const
    {
        if (v.isObject()) {
            walk(v.toObject(), path, keys, frame_only, out);
        } else if (v.isArray()) {
            const QString element = path + QStringLiteral("[]");
            for (const QJsonValue &e : v.toArray()) {
                if (e.isObject()) {
                    walk(e.toObject(), element, keys, frame_only, out);
                    continue;
                }
                if (!keys.contains(element))
                    out << QStringLiteral("%1: not in docs/json.md").arg(element);
                else if (!keys.value(element).types.contains(type_of(e)))
                    out << QStringLiteral("%1: a %2, not %3").arg(element, type_of(e), keys.value(element).types.join("/"));
            }
        }
    }

    void walk(const QJsonObject &o, const QString &prefix, const QMap<QString, key> &keys, bool frame_only,
              QStringList &out) const
    {
        for (auto it = o.begin(); it != o.end(); ++it) {
            const QString path = joined(prefix, it.key());
            if (!keys.contains(path)) {
                out << QStringLiteral("%1: not in docs/json.md").arg(path);
                continue;
            }
            const QString type = type_of(it.value());
            if (!keys.value(path).types.contains(type))
                out << QStringLiteral("%1: a %2, not %3").arg(path, type, keys.value(path).types.join("/"));
            check_value(it.value(), path, keys, frame_only, out);
        }
        // The keys always there below this prefix.
        const QMap<QString, key> frame = sections_.value(QString());
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            const QString &path = it.key();
            if (!it.value().always || (frame_only && !frame.contains(path)))
                continue;
            const auto cut = path.lastIndexOf(QLatin1Char('.'));
            const QString parent = cut < 0 ? QString() : path.left(cut);
            const QString name = cut < 0 ? path : path.mid(cut + 1);
            if (parent == prefix && !name.endsWith(QLatin1String("[]")) && !o.contains(name))
                out << QStringLiteral("%1: missing, though docs/json.md has it always").arg(path);
        }
    }

    QMap<QString, QMap<QString, key>> sections_;
    QString error_;
};
