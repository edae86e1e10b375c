#pragma once

// check's report rendered from its facts (check_facts.h): as text, line by
// line on standard output, or as the JSON of docs/json.md. The words that
// both forms carry are written once, here.

#include <QJsonObject>
#include <QString>

#include "check_facts.h"
#include "cli_exit.h"

// The text form; `program` heads it ("orv_upgrade_cli check").
void print_check_text(const check_facts &f, const QString &program);

// The JSON form's keys of check (without the frame every object has).
QJsonObject check_json(const check_facts &f);

// The exit code a job's verdict gives check --require.
cli_exit verdict_exit(const job_verdict &v);

namespace check_words {

QString machine(const pe_info &pe);
QString import_where(const library_import &i);
const char *signature_state(const signature_facts &s);
QString signature(const signature_facts &s);
const char *lock_state(const upgrade_lock::report &r);
QString class_name(int cls);
const char *endpoint_type(int type);
const char *report_ids(hid_report_ids ids);
// "0x03": a byte in hex.
QString hex2(int v);
// "ff00": four hex digits.
QString hex4(int v);
// The port numbers from the root hub: "1.4".
QString port(const usb_device_facts &d);
// The device's open error: its text, then its name ("Access denied
// (insufficient permissions) (LIBUSB_ERROR_ACCESS)").
QString open_error(const usb_device_facts &d);
// The kind of console and what guards the upgrade there.
QString console_kind_text(console_kind kind);
QString close_guard(console_kind kind);

} // namespace check_words
