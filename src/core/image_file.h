#pragma once

// Reading the image: the whole of a regular file into memory of the
// wrapper's own, through an open that cannot wait (platform/image_open.h).

#include <QFile>
#include <QString>

#include <cstdint>
#include <memory>

#include "platform/image_open.h"

// Opens the file at `path` for reading without waiting, and only if it is a
// regular file. Returns an empty text with `file` open, or why not: "is a
// folder", "is not a regular file", or the system's words ("No such file or
// directory", "Permission denied", ...). `why`, if given, receives which of
// those it is.
QString open_regular_file(const QString &path, QFile &file, open_refusal *why = nullptr);

// Reads the whole of the regular file at `path` into `bytes` (`size` of
// them), refusing a file of `limit` bytes or more. The bytes are a copy,
// never a mapping: a mapped file that shrinks or vanishes while the library
// reads it would take the memory away under the library. Anything but a
// regular file (a folder, a FIFO, a device) is refused: by its name before
// it is opened, and, should the path have been swapped since, by the opened
// file itself. A file that changes size while it is read is refused too:
// what was read is no consistent image. A refusal writes its diagnostic
// line and leaves why in `why`: the system's words, "is a folder", "is not
// a regular file", "too large: size=… limit=…".
bool read_image_file(const QString &path, qint64 limit, std::unique_ptr<char[]> &bytes, uint32_t &size,
                     QString &why);
