/* The firmware library's call interface: the five C functions the upgrade
 * tool binds by name in orv_firmware_upgrade_x64.dll, and their types.
 *
 * Declared here once. The stand-in library implements these declarations,
 * the tool takes its function-pointer types from them and the tests' double
 * implements them too, so a parameter that differs anywhere fails to build.
 * Every function returns 0 on success and a non-zero code otherwise. */
#ifndef ORV_FIRMWARE_API_H
#define ORV_FIRMWARE_API_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

/* A library that implements the functions defines ORV_FIRMWARE_BUILD. */
#if defined(_WIN32)
#if defined(ORV_FIRMWARE_BUILD)
#define ORV_API __declspec(dllexport)
#else
#define ORV_API __declspec(dllimport)
#endif
#else
#define ORV_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called with the upgrade's progress in percent, on the upgrading thread. */
typedef void *(*ORV_progress_cb)(uint32_t percent);

/* Hands the whole image to the library; later calls refer to it. */
typedef int ORV_loadUfwData_fn(const char *data, uint32_t len);
/* The loaded image's 16-bit and 32-bit checks. */
typedef int ORV_getUfwCrc_fn(uint16_t *pu16Crc, uint32_t *pu32Crc);
/* The loaded image's chip identity (pid) and firmware identity (vid). */
typedef int ORV_getUfwPidVid_fn(char *pid, uint32_t pid_size, char *vid, uint32_t vid_size);
/* The identities of the device behind drive letter drv. */
typedef int ORV_queryDevicePidVid_fn(char drv, char *pid, uint32_t pid_size, char *vid, uint32_t vid_size);
/* Writes the loaded image to the device behind drv. */
typedef int ORV_upgradeDevice_fn(char drv, bool bEraseAllFlash, bool bReset, ORV_progress_cb progress);

ORV_API ORV_loadUfwData_fn ORV_loadUfwData;
ORV_API ORV_getUfwCrc_fn ORV_getUfwCrc;
ORV_API ORV_getUfwPidVid_fn ORV_getUfwPidVid;
ORV_API ORV_queryDevicePidVid_fn ORV_queryDevicePidVid;
ORV_API ORV_upgradeDevice_fn ORV_upgradeDevice;

#ifdef __cplusplus
}
#endif

#endif
