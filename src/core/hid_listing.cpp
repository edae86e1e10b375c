#include "hid_listing.h"

namespace {

bool is_field_separator(QChar c)
{
    return c == QLatin1Char('&') || c == QLatin1Char('#') || c == QLatin1Char('\\');
}

} // namespace

int device_id_field(const QString &id, const QString &key, int digits)
{
    if (key.isEmpty() || digits <= 0)
        return -1;
    const QString field = key + QLatin1Char('_');
    for (int at = id.indexOf(field, 0, Qt::CaseInsensitive); at >= 0;
         at = id.indexOf(field, at + 1, Qt::CaseInsensitive)) {
        if (at > 0 && !is_field_separator(id.at(at - 1)))
            continue;
        const int start = at + field.size();
        const int end = start + digits;
        if (end > id.size() || (end < id.size() && !is_field_separator(id.at(end))))
            continue;
        bool ok = false;
        const int value = id.mid(start, digits).toInt(&ok, 16);
        // toInt takes a sign or spaces too; a field is hex digits only.
        bool all_hex = true;
        for (int i = start; i < end; ++i)
            all_hex = all_hex && QStringLiteral("0123456789abcdefABCDEF").contains(id.at(i));
        if (ok && all_hex)
            return value;
    }
    return -1;
}

int interface_number_of(const QString &path, const QStringList &hardware_ids)
{
    int n = device_id_field(path, QStringLiteral("MI"), 2);
    for (int i = 0; n < 0 && i < hardware_ids.size(); ++i)
        n = device_id_field(hardware_ids.at(i), QStringLiteral("MI"), 2);
    return n;
}

hid_report_ids report_ids_from_caps(const QVector<int> &report_ids)
{
    if (report_ids.isEmpty())
        return hid_report_ids::unknown;
    for (int id : report_ids) {
        if (id != 0)
            return hid_report_ids::numbered;
    }
    return hid_report_ids::none;
}

hid_report_ids report_ids_from_output_length(int output_report_length)
{
    return output_report_length == 65 ? hid_report_ids::none : hid_report_ids::unknown;
}
