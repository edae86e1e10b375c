#pragma once

// What a Windows file says of its maker: its version resource and its
// Authenticode signature. Read without running anything of the file and
// without the network. Windows only; elsewhere nothing is found.

#include <QString>

struct version_facts
{
    bool present = false;
    QString company;
    QString product;
    QString file_version; // the resource's FileVersion text, or the numbers of its fixed part
};

version_facts read_version_resource(const QString &path);

struct signature_facts
{
    enum class state {
        none,        // no Authenticode signature
        valid,       // signed, intact, and the certificate is trusted here
        not_trusted, // signed and intact, but Windows does not trust the certificate
        invalid,     // a signature that does not hold (the file changed after signing, ...)
        unknown,     // not readable on this system
    };
    state kind = state::unknown;
    QString signer; // the signing certificate's name, where there is one
    QString detail; // the system's words for what WinVerifyTrust said
};

signature_facts read_signature(const QString &path);
