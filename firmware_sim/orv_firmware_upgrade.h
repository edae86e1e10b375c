/* Stand-in firmware library: the five functions of orv_firmware_api.h, each
 * returning 0 on success and one of the ORV_E_* codes below otherwise (see
 * README.md). */
#ifndef ORV_FIRMWARE_UPGRADE_H
#define ORV_FIRMWARE_UPGRADE_H

#include "orv_firmware_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum orv_result {
    ORV_OK = 0,

    /* arguments and state */
    ORV_E_NO_IMAGE = 1,     /* no image loaded (or the last load failed) */
    ORV_E_NULL_ARG = 2,     /* a required pointer is null */
    ORV_E_BUFFER_SMALL = 3, /* an identity does not fit the caller's buffer */

    /* ORV_loadUfwData */
    ORV_E_IMAGE_SHORT = 10,  /* shorter than the header (an empty image too) */
    ORV_E_BAD_MAGIC = 11,    /* header does not start with the magic */
    ORV_E_BAD_VERSION = 12,  /* unsupported format version */
    ORV_E_BAD_IDENTITY = 13, /* chip or firmware id field is not a valid identity */
    ORV_E_TRUNCATED = 14,    /* fewer payload bytes than the header announces */
    ORV_E_TRAILING = 15,     /* more bytes after the payload than announced */
    ORV_E_CHECKSUM = 16,     /* payload CRC-32 differs from the header's */

    /* drives */
    ORV_E_BAD_DRIVE = 20,        /* drive letter is not one of A..Z */
    ORV_E_NO_DEVICE = 21,        /* no folder drives/<letter>/ */
    ORV_E_NO_DESCRIPTION = 22,   /* folder has no device.ini */
    ORV_E_DESC_UNREADABLE = 23,  /* device.ini exists but cannot be read */
    ORV_E_DESC_MALFORMED = 24,   /* device.ini does not follow its format */

    /* ORV_upgradeDevice */
    ORV_E_CHIP_MISMATCH = 30,  /* image chip id differs from the device's */
    ORV_E_ERASE_FAILED = 31,   /* erase-all could not remove a file */
    ORV_E_WRITE_FAILED = 32,   /* a temporary file could not be written */
    ORV_E_REPLACE_FAILED = 33, /* the written file could not replace the old one */
    ORV_E_DRIVE_BUSY = 34,     /* an upgrade of this drive is running (this process or another) */

    ORV_E_INTERNAL = 99 /* out of memory or another unexpected failure */
};

#ifdef __cplusplus
}
#endif

#endif
