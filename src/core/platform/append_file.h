#pragma once

// A file opened for appending only, for records that several programs may
// add to at once: each line goes out whole in one write, which the system
// puts at the end of the file as one piece (O_APPEND; FILE_APPEND_DATA on
// Windows), so a program killed meanwhile leaves no half line and two
// programs appending at once never mix their lines.

#include <QByteArray>
#include <QString>
#include <QtGlobal>

class append_file
{
public:
    // Opens `path` (made if missing, never truncated). Only a regular file
    // is taken; the open does not wait (a FIFO is refused).
    explicit append_file(const QString &path);
    ~append_file();
    append_file(const append_file &) = delete;
    append_file &operator=(const append_file &) = delete;

    bool is_open() const { return handle_ != -1; }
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

// This process's user, as the system names it.
QString process_user_name();
