#pragma once

// The image open: a file opened for reading in a way that cannot wait.
// Whatever the path names by the time of the open (a FIFO swapped in after a
// check by name, a device), the open returns at once, and the opened file
// itself is then checked to be a regular file: on POSIX open() with
// O_NONBLOCK and fstat(); on Windows CreateFileW (which never waits for a
// pipe's server) and GetFileType / GetFileInformationByHandle. `file` is
// handed the open descriptor and reads as any QFile, unbuffered.

#include <QFile>
#include <QString>

// What the path named, where it is not a regular file that opened.
enum class open_refusal {
    none,        // opened: a regular file
    folder,      // a folder
    not_regular, // a FIFO, a device, a socket
    system,      // the open failed: `system_words` are the system's ("No such file or directory")
};

open_refusal open_regular(const QString &path, QFile &file, QString &system_words);
