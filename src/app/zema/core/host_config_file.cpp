#include "app/zema/core/host_config_file.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

#include <openssl/evp.h>

#include "app/zema/common/util.h"
#include "app/zema/core/slot_call.h"
#include "app/zema/core/zema_app.h"
#include "app/zema/core/zema_util.h"
#include "framework/logger.h"
#include "framework/util/error_text.h"
#include "framework/util/safe_file.h"

namespace zem::Korvel {

namespace {

constexpr const char* kComp = "zema";

void WriteFailed(const char* self, const std::string& path, const std::string& why) {
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK44062")
        .put("[%s] Failed to write to the host config file [%s], error [%s].\n", self, path.c_str(),
             why.c_str());
}

int DeleteFile(const char* self, const char* line, const std::string& path) {
    if (std::remove(path.c_str()) == 0) return 0;
    const int err = errno;
    ZEM_LOG(LOG_LEVEL_ERROR, kComp)
        .tag("errorCode:VEK44065")
        .put(line, self, path.c_str(), Util::GetErrMsg(err).c_str());
    return -1;
}

}  // namespace

int PersistHostConfigToFile(const tarvex::zem::switching::HostConfigMsg& msg, const std::string& path,
                            std::string* why) {
    const char* self = "PersistHostConfigToFile";
    std::string bytes;
    if (!msg.SerializeToString(&bytes)) {
        WriteFailed(self, path, "the message cannot be serialised");
        if (why != nullptr) *why = "the message cannot be serialised";
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] opening host config file.", self);
    // Replaced whole through a new owner-only file beside it (Util::WriteFileWhole): another
    // user's link at its name or at a level of its folder is refused, never written through.
    std::string error;
    const Util::FileWrite written = Util::WriteFileWhole(path, bytes, 0600, error);
    if (written == Util::FileWrite::kNotOpened) {
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK44061")
            .put("[%s] Failed to open host config file to write [%s]: error [%s].\n", self, path.c_str(),
                 error.c_str());
    } else if (written == Util::FileWrite::kNotWritten) {
        WriteFailed(self, path, error);
    }
    if (written != Util::FileWrite::kWritten) {
        if (why != nullptr) *why = error;
        return -1;
    }
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] persisted host config to file.", self);
    return 0;
}

bool RetrieveHostConfigMsgFromFile(tarvex::zem::switching::HostConfigMsg& msg, std::string* errorText,
                                   const std::string& path) {
    const char* self = "RetrieveHostConfigMsgFromFile";
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        if (errorText != nullptr) *errorText = "Failed to open host config file to read.";
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK44061")
            .put("[%s] Failed to open host config file to read.\n", self);
        return false;
    }
    if (!msg.ParseFromIstream(&in)) {
        if (errorText != nullptr) *errorText = "Failed to parse config file.";
        ZEM_LOG(LOG_LEVEL_ERROR, kComp)
            .tag("errorCode:VEK44064")
            .put("[%s] Failed to parse config file.\n", self);
        return false;
    }
    return true;
}

bool IsHostConfigFileEmpty(const std::string& path) {
    return zema::IsFileEmpty(path);
}

int DeleteHostConfigFile(const std::string& path) {
    return DeleteFile("DeleteHostConfigFile", "[%s] Failed to delete host config file [%s]: %s\n", path);
}

int DeleteMmodeCfgFile(const std::string& path) {
    return DeleteFile("DeleteMmodeCfgFile", "[%s] Failed to delete maintenance mode config file [%s]: %s\n",
                      path);
}

void DeleteHostConfigFiles(const std::string& hostConfig, const std::string& mmodeConfig) {
    DeleteHostConfigFile(hostConfig);
    DeleteMmodeCfgFile(mmodeConfig);
}

std::string GetHostConfigChecksum(const tarvex::zem::switching::HostConfigMsg& msg) {
    std::string bytes;
    if (msg.has_host_id()) bytes += msg.host_id();
    if (msg.has_transport_node_id()) bytes += msg.transport_node_id();
    if (msg.has_body()) bytes += msg.body();
    return ComputeChecksumHex(bytes);
}

std::string ComputeChecksumHex(const std::string& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

void UpdateTnUuidInFile(const std::string& tnUuid) {
    const char* self = "UpdateTnUuidInFile";
    const bool saved = CallSlot(AppSlots().isTnUuidSavedWithController, "IsTnUuidSavedWithController", false);
    ZEM_LOG(LOG_LEVEL_DEBUG, kComp).put("[%s] TN uuid saved with controller : [%d]", self, saved ? 1 : 0);
    if (saved) return;
    ZEM_LOG(LOG_LEVEL_INFO, kComp).put("[%s] creating update tn uuid task", self);
    zema::Runnable* task = CallSlot(AppSlots().makeUpdateTnUuidTask, "UpdateTnUuidTask",
                                    static_cast<zema::Runnable*>(nullptr), tnUuid);
    if (task != nullptr) zema::AddControllerTask(task);
}

}  // namespace zem::Korvel
