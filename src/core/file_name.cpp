#include "file_name.h"

namespace {

// The length of the valid UTF-8 sequence at `p` (1 to 4), or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF.
int utf8_sequence(const unsigned char *p, int left, char32_t &cp)
{
    const unsigned char b = p[0];
    int n = 0;
    char32_t min = 0;
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    if ((b & 0xe0) == 0xc0) {
        n = 2;
        cp = b & 0x1f;
        min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        n = 3;
        cp = b & 0x0f;
        min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        n = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (left < n)
        return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

} // namespace

QString file_name_from_bytes(const QByteArray &bytes)
{
    QString out;
    out.reserve(bytes.size());
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        char32_t cp = 0;
        const int n = utf8_sequence(p + i, size - i, cp);
        if (n == 0) {
            out += QChar(char16_t(0xdc00 + p[i]));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += QChar(QChar::highSurrogate(cp));
            out += QChar(QChar::lowSurrogate(cp));
        } else {
            out += QChar(char16_t(cp));
        }
        i += n;
    }
    return out;
}

QByteArray file_name_bytes(const QString &name)
{
    QByteArray out;
    out.reserve(name.size());
    int from = 0; // start of the text not yet converted
    for (int i = 0; i < name.size(); ++i) {
        const char16_t unit = name.at(i).unicode();
        const int byte = kept_byte(unit);
        // A low surrogate that ends a pair is text, not a kept byte.
        if (byte < 0 || (i > 0 && QChar::isHighSurrogate(name.at(i - 1).unicode())))
            continue;
        out += name.mid(from, i - from).toUtf8();
        out += char(byte);
        from = i + 1;
    }
    out += name.mid(from).toUtf8();
    return out;
}
