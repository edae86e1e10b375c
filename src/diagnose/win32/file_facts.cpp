/*
 * Reads what a Windows file states about its maker: the texts of its version resource and its
 * Authenticode signature. The two readers are independent of each other, and both report failure
 * in the returned struct: a version that is not present, or a signature state with a detail text.
 * Each turns the path into native form and keeps that string in a local, because the Windows calls
 * receive a bare pointer into it.
 */
#include "win32/windows_facts.h"

#include <QDir>

#include <vector>

#include "platform/system_error.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace {

// The pointer belongs to the QString and is good only while that string lives unchanged, so pass a
// named string, not a temporary.
const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

QString string_value(const std::vector<char> &data, const QString &block, const char *key)
{
    void *value = nullptr;
    UINT length = 0;
    // Gives for example \StringFileInfo\040904b0\CompanyName.
    const QString sub = QStringLiteral("\\StringFileInfo\\%1\\%2").arg(block, QLatin1String(key));
    if (!VerQueryValueW(data.data(), wide(sub), &value, &length) || value == nullptr || length == 0)
        return {};
    // The value points into data; it is copied here and needs no freeing.
    return QString::fromWCharArray(static_cast<const wchar_t *>(value)).trimmed();
}

} // namespace

version_facts read_version_resource(const QString &path)
{
    version_facts out;
    const QString native = QDir::toNativeSeparators(path);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(wide(native), &ignored);
    // Zero covers a file without a version resource as well as one that cannot be read; present
    // stays false for both.
    if (size == 0)
        return out;
    std::vector<char> data(size);
    if (!GetFileVersionInfoW(wide(native), 0, size, data.data()))
        return out;
    out.present = true;
    // The texts of the first language the resource lists.
    struct translation
    {
        WORD language;
        WORD code_page;
    };
    void *value = nullptr;
    UINT length = 0;
    // The length is in bytes here, and the check ensures one whole entry before it is read.
    if (VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length) && length >= sizeof(translation)) {
        const auto *t = static_cast<const translation *>(value);
        // The block name is both numbers as four hex digits each, zeros included: language 0x0409
        // and code page 0x04B0 give "040904b0".
        const QString block = QStringLiteral("%1%2").arg(t->language, 4, 16, QLatin1Char('0')).arg(t->code_page, 4, 16, QLatin1Char('0'));
        out.company = string_value(data, block, "CompanyName");
        out.product = string_value(data, block, "ProductName");
        out.file_version = string_value(data, block, "FileVersion");
    }
    if (out.file_version.isEmpty() && VerQueryValueW(data.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto *f = static_cast<const VS_FIXEDFILEINFO *>(value);
        out.file_version = QStringLiteral("%1.%2.%3.%4")
                               .arg(HIWORD(f->dwFileVersionMS))
                               .arg(LOWORD(f->dwFileVersionMS))
                               .arg(HIWORD(f->dwFileVersionLS))
                               .arg(LOWORD(f->dwFileVersionLS));
    }
    return out;
}

// Verifies the file with WinVerifyTrust, takes the signer's name from the state this leaves open,
// closes the state and then maps the status to a kind. The name is sought whatever the status, so
// a signature that is not trusted can still show its signer.
signature_facts read_signature(const QString &path)
{
    signature_facts out;
    const QString native = QDir::toNativeSeparators(path);
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    // Both WinVerifyTrust calls go through data to file and native, so these must outlive the
    // second call.
    file.pcwszFilePath = wide(native);
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // No network: no revocation lists, nothing fetched for the chain.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as the window tells it that no user is there to be asked.
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    // The provider, signer and certificate pointers belong to this state and end with the close
    // below, so the name has to be copied first.
    if (data.hWVTStateData != nullptr) {
        if (CRYPT_PROVIDER_DATA *provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
            CRYPT_PROVIDER_SGNR *signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
            CRYPT_PROVIDER_CERT *cert = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
            if (cert != nullptr && cert->pCert != nullptr) {
                wchar_t name[512] = {};
                // The returned count includes the terminating null, so 1 means an empty name.
                if (CertGetNameStringW(cert->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512) > 1)
                    out.signer = QString::fromWCharArray(name);
            }
        }
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        // The result is not kept: status must remain the verdict of the first call.
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    }
    // The trust codes have the top bit set and are negative as LONG; as DWORD they match the cast
    // case labels.
    const DWORD code = static_cast<DWORD>(status);
    out.detail = status == 0 ? QString() : system_error_text(code);
    switch (code) {
    case ERROR_SUCCESS:
        out.kind = signature_facts::state::valid;
        break;
    case static_cast<DWORD>(TRUST_E_NOSIGNATURE):
    case static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN):
        // If a signer was found all the same, the file does carry a signature, so it counts as
        // invalid rather than none.
        out.kind = out.signer.isEmpty() ? signature_facts::state::none : signature_facts::state::invalid;
        break;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT):
    case static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST):
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
        out.kind = signature_facts::state::not_trusted;
        break;
    case static_cast<DWORD>(TRUST_E_PROVIDER_UNKNOWN):
    case static_cast<DWORD>(TRUST_E_ACTION_UNKNOWN):
        out.kind = signature_facts::state::unknown;
        break;
    case static_cast<DWORD>(TRUST_E_BAD_DIGEST):
        out.kind = signature_facts::state::invalid;
        // Replaces the system's text set above.
        out.detail = QStringLiteral("the file was changed after it was signed");
        break;
    // A status not listed above counts as invalid, not as unknown.
    default:
        out.kind = signature_facts::state::invalid;
        break;
    }
    // Where the system has no words for the code, the detail is the code itself as eight hex
    // digits; only a valid signature leaves it empty.
    if (out.detail.isEmpty() && status != 0)
        out.detail = QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0'));
    return out;
}
