#include "usb_frame.h"

#include <QStringList>

#include <algorithm>

frame_bytes build_frame(uint8_t cmd, uint8_t sub_cmd, const frame_bytes &val_b)
{
    // Its length byte counts the whole frame, which one report carries.
    if (val_b.size() > max_frame_payload)
        return {};
    frame_bytes frame(5 + val_b.size(), 0x00);
    frame[0] = 0xA5;
    frame[1] = static_cast<uint8_t>(frame.size());
    frame[2] = cmd;
    frame[3] = sub_cmd;
    std::copy(val_b.begin(), val_b.end(), frame.begin() + 4);
    return frame;
}

frame_bytes cut_frame(const frame_bytes &report)
{
    if (report.size() < 2)
        return report;
    const std::size_t length = std::min<std::size_t>(report[1], report.size());
    return frame_bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(length));
}

bool report_sent(int transferred)
{
    return transferred == usb_report_size || transferred == usb_report_size + 1;
}

QString frame_text(const frame_bytes &frame)
{
    QStringList parts;
    for (uint8_t b : frame)
        parts << QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(' '));
}
