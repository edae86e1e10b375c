#pragma once

#include <QByteArray>
#include <QString>

// File names byte for byte. On POSIX a file name is bytes, and one that is
// not UTF-8 does not survive QString's decoding (Qt 5 makes each stray byte
// U+FFFD, and the file is then not found). Here each byte that is not part of
// a UTF-8 sequence becomes the lone code unit U+DC80 + (byte - 0x80), which
// no UTF-8 text yields, and turns back into that byte on the way to the
// system. A UTF-8 name is the same text as QString gives it.
QString file_name_from_bytes(const QByteArray &bytes);
QByteArray file_name_bytes(const QString &name);

// The byte a code unit of file_name_from_bytes stands for, or -1.
inline int kept_byte(char16_t unit)
{
    return unit >= 0xdc80 && unit <= 0xdcff ? int(unit - 0xdc00) : -1;
}
