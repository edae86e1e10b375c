#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>

// The file --record FILE names, open for appending: one JSON line per
// upgrade. Each line goes out whole in one write to a file opened for
// appending only (O_APPEND; FILE_APPEND_DATA on Windows), so the system puts
// it at the end as one piece: a program killed meanwhile leaves no half
// line, and two programs appending at once never mix their lines.
class record_file
{
public:
    // Opens `path` (made if missing, never truncated). Only a regular file
    // is taken; the open does not wait (a FIFO is refused).
    explicit record_file(const QString &path);
    ~record_file();
    record_file(const record_file &) = delete;
    record_file &operator=(const record_file &) = delete;

    bool is_open() const;
    // Why it could not be opened, or why the last line could not be written.
    const QString &error() const { return error_; }
    const QString &path() const { return path_; }

    // Appends `line` and a line end in one write. False, with error(), when
    // it did not go out whole.
    bool append(const QByteArray &line);

private:
    QString path_;
    QString error_;
    qintptr handle_ = -1; // a descriptor, or a HANDLE on Windows
};

// The record's own fields of an upgrade begun at `started`: that time in
// UTC, the tool's version, the host and the user.
QJsonObject record_frame(const QDateTime &started);

// This process's user, as the system names it.
QString record_user();
