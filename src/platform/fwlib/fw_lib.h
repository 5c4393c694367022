// The distributed firewall's attribute library and its character device, as the context
// engine's firewall connector calls them. A working model stands behind these functions
// (fw_model_control.h): per VM its filters (name, vnic index, whether it has a vifId, bypass and
// drop counters), the users' group memberships, and the connection attributes programmed on
// each filter. The device "/dev/zem-drelp" answers requests 20 (filter count) and 21 (filter
// list) in the layouts below; any other path is opened, controlled and closed by the kernel.
// Every function may be called from any thread. Statuses: 0 success, else one of the FW_STATUS
// codes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FW_STATUS_SUCCESS = 0;
constexpr uint32_t FW_STATUS_NOT_INITIALIZED = 1;
constexpr uint32_t FW_STATUS_INVALID_ARGUMENT = 2;
constexpr uint32_t FW_STATUS_NO_FILTER = 3;
constexpr uint32_t FW_STATUS_NO_MEMORY = 4;
// The user has no group membership on the VM yet.
constexpr uint32_t FW_STATUS_NO_MEMBERSHIP = 70;

// The device's path and its requests.
inline constexpr const char* kFwDeviceName = "/dev/zem-drelp";
constexpr uint32_t kFwRequestFilterCount = 20;
constexpr uint32_t kFwRequestFilterList = 21;

// Byte layouts (host byte order unless marked).
// Filter spec, 100 bytes: VM UUID text at 0 (64), agent name at 64 (32), a word at 96: bits 0-23
// the vnic index, bits 24-27 the value 1.
constexpr size_t kFwFilterSpecSize = 100;
// Connection tuple, 40 bytes: source address at 0, destination at 16 (4 bytes IPv4, 16 IPv6),
// ports at 32 and 34 (network order), 16-bit flags at 36 (bit 0 IPv6, bits 2-4 hold 7), protocol
// at 39.
constexpr size_t kFwConnTupleSize = 40;
// Device request, 20 bytes: request code at 0, status (written by the device) at 4, body length
// (120) at 8, body address at 12.
constexpr size_t kFwDevRequestSize = 20;
// Request body, 120 bytes: agent name at 0 (NUL-terminated), filter count at 100, record buffer
// address at 112.
constexpr size_t kFwRequestBodySize = 120;
constexpr size_t kFwBodyCountOffset = 100;
constexpr size_t kFwBodyBufferOffset = 112;
// Filter record, 941 bytes: name at 204 (NUL-terminated), VM UUID at 304 (NUL-terminated), vnic
// index at 432, bypass counter at 576, drop counter at 592, vifId flag at 818.
constexpr size_t kFwFilterRecordSize = 941;
constexpr size_t kFwRecordNameOffset = 204;
constexpr size_t kFwRecordNameSize = 100;
constexpr size_t kFwRecordUuidOffset = 304;
constexpr size_t kFwRecordUuidSize = 128;
constexpr size_t kFwRecordVnicOffset = 432;
constexpr size_t kFwRecordBypassOffset = 576;
constexpr size_t kFwRecordDropOffset = 592;
constexpr size_t kFwRecordVifOffset = 818;

// An attribute record under construction; opaque to callers.
struct FwConnAttr;

// `kv` holds `kvCount` key/value pairs as 2 * kvCount texts; "FWIODeviceName" names the device.
// *handle receives the library handle; *out (may be null) is set to 0.
uint32_t FW_Initialize(uint32_t version, uint32_t* out, uint32_t mode, uint32_t kvCount,
                       const char* const* kv, void** handle);
uint32_t FW_CreateConnectionAttr(void* handle, const uint8_t* spec, uint32_t kind, const uint8_t* tuple,
                                 uint64_t flags, FwConnAttr** attr);
uint32_t FW_AddAttrUserSID(FwConnAttr* attr, const char* userSid);
uint32_t FW_AddAttrProcessHash(FwConnAttr* attr, uint64_t processKey);
// Programs the record on the spec's filter; FW_STATUS_NO_MEMBERSHIP while the record's user has
// no membership on that VM.
uint32_t FW_SetConnectionAttr(void* handle, const uint8_t* spec, uint64_t flags, FwConnAttr* attr,
                              uint32_t* out);
uint32_t FW_AddAttrUid2MultiSid(void* handle, const uint8_t* spec, const char* userSid,
                                const char* const* groups, uint16_t count, uint32_t userHash);
uint32_t FW_ReleaseConnectionAttr(FwConnAttr* attr);
const char* FW_StatusToString(uint32_t status);

// The device: what open(2), ioctl(2) and close(2) do for the firewall's device, the system calls
// themselves for any other path and descriptor (errno as they leave it).
int FwDeviceOpen(const char* path, int flags);
int FwDeviceIoctl(int fd, unsigned long request, void* block);
int FwDeviceClose(int fd);
