#pragma once

#include <QFile>
#include <QString>

// Opens the file at `path` for reading in a way that cannot wait: whatever
// the path names by the time of the open (a FIFO swapped in after a check by
// name, a device), the open returns at once, and the opened file itself is
// then checked to be a regular file. On Linux (POSIX) open() with O_NONBLOCK
// and fstat(); on Windows CreateFileW (which never waits for a pipe's
// server) and GetFileType / GetFileInformationByHandle. The platform calls
// stay in image_file.cpp; `file` is handed the open descriptor and reads as
// any QFile, unbuffered.
//
// Returns an empty text with `file` open, or why not: "is a folder", "is not
// a regular file", or the system's words ("No such file or directory",
// "Permission denied", ...). `why`, if given, receives which of those it is.
enum class open_refusal { none, folder, not_regular, system };
QString open_regular_file(const QString &path, QFile &file, open_refusal *why = nullptr);
