#include "image_file.h"

#include <QFileInfo>

#include <new>

#include "diag.h"

QString open_regular_file(const QString &path, QFile &file, open_refusal *why)
{
    QString system_words;
    const open_refusal kind = open_regular(path, file, system_words);
    if (why)
        *why = kind;
    switch (kind) {
    case open_refusal::folder:
        return QStringLiteral("is a folder");
    case open_refusal::not_regular:
        return QStringLiteral("is not a regular file");
    case open_refusal::system:
        return system_words;
    case open_refusal::none:
        break;
    }
    return QString();
}

bool read_image_file(const QString &path, qint64 limit, std::unique_ptr<char[]> &bytes, uint32_t &size, QString &why)
{
    const auto fail = [&path, &why](const QString &reason) {
        why = reason;
        diag_line({QStringLiteral("read ufw file failed:"), path, reason});
        return false;
    };
    const QFileInfo info(path);
    if (info.isDir())
        return fail(QStringLiteral("is a folder"));
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("is not a regular file"));

    QFile file(path);
    if (const QString refusal = open_regular_file(path, file); !refusal.isEmpty())
        return fail(refusal);
    const qint64 length = file.size();
    if (length >= limit) {
        const QString largest = QString::number(limit - 1);
        diag_line({QStringLiteral("ufw file too large: size="), QString::number(length), QStringLiteral("limit="), largest});
        why = QStringLiteral("too large: size=%1 limit=%2").arg(length).arg(largest);
        return false;
    }

    // Left uninitialised: every byte is read into it, and untouched pages of
    // a large image cost no memory before they are.
    std::unique_ptr<char[]> data(new (std::nothrow) char[static_cast<std::size_t>(length) + 1]);
    if (!data)
        return fail(QStringLiteral("out of memory"));
    qint64 done = 0;
    while (done < length) {
        const qint64 n = file.read(data.get() + done, length - done);
        if (n < 0)
            return fail(file.errorString());
        if (n == 0)
            return fail(QStringLiteral("the file shrank while it was read"));
        done += n;
    }
    char extra = 0;
    const qint64 more = file.read(&extra, 1);
    if (more < 0)
        return fail(file.errorString());
    if (more > 0)
        return fail(QStringLiteral("the file grew while it was read"));

    bytes = std::move(data);
    size = static_cast<uint32_t>(length);
    return true;
}
