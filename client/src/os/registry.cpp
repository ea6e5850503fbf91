/*
 * Keeps registry values in a JSON state file laid over the active machine model. A query looks in
 * the state file first and asks the model only when the file gives no answer; a write goes to the
 * state file alone, as a read, change and rewrite of the whole document. Both paths use one
 * process-wide mutex, and a write also names a lock file in the state directory. References to the
 * state directory are replaced on the way out of a query, so the stored text keeps them as
 * written.
 */
#include "os/registry.h"

#include <filesystem>
#include <mutex>

#include "os/env.h"
#include "os/error.h"
#include "os/machine_model.h"
#include "os/model_reader.h"
#include "os/state_file.h"

namespace pwr::os {

using model::Json;

namespace {

// Bounds both the reading and the writing of the state file (16 * 1048576 = 16777216 bytes), so
// the two must stay equal or a file could be written that later fails to load.
constexpr std::size_t kMaxStateBytes = 16u << 20;
constexpr const char* kStateDirectoryReference = "%PAVRIT_STATE_DIR%";
constexpr const char* kStateFileName = "registry.json";
constexpr const char* kLockFileName = "registry.lock";
std::mutex g_stateLock;  // one user of the state file at a time within the process

std::string stateFilePath() {
    const std::string dir = stateDirectory();
    return dir.empty() ? std::string() : dir + kPathSeparator + kStateFileName;
}

// Absent still leaves a usable empty document in the caller's state. A query treats Absent and
// Unreadable alike and falls back to the model, while a write goes on only from Absent or Loaded.
enum class StateRead { Absent, Loaded, Unreadable };

// The state file: {"format": 1, "registry": {key: {name: {"dword": n} | {"binary": "..."} |
// {"string": "..."}}}}.
StateRead loadState(const std::string& path, Json& state) {
    std::error_code ec;
    if (path.empty() || !std::filesystem::exists(path, ec)) {
        state = Json{{"format", 1}, {"registry", Json::object()}};
        return StateRead::Absent;
    }
    std::string text;
    std::string reason;
    if (!model::readTextFile(path, kMaxStateBytes, text, reason)) {
        return StateRead::Unreadable;
    }
    try {
        state = model::parseDocument(text, 8);
        model::expectObject(state, "", {"format", "registry"});
        const Json& registry = model::requiredMember(state, "", "registry");
        if (!registry.is_object()) {
            return StateRead::Unreadable;
        }
        for (const auto& key : registry.items()) {
            if (!key.value().is_object()) {
                return StateRead::Unreadable;
            }
            // The decoded value is dropped: the call is there for its checks, whose exceptions end
            // in the catch below, so a single bad entry makes the whole file Unreadable.
            for (const auto& value : key.value().items()) {
                model::readRegistryValue(value.value(), key.key() + "." + value.key());
            }
        }
    } catch (const std::exception&) {
        return StateRead::Unreadable;
    }
    return StateRead::Loaded;
}

// The entry of the state for the key and value name, compared without case.
Json* findStateValue(Json& state, const std::string& keyPath, const std::string& valueName, Json** keyOut) {
    const std::string key = model::foldCase(keyPath);
    const std::string name = model::foldCase(valueName);
    // The pointers returned point into the caller's state and last only as long as it is alive and
    // unchanged. keyOut is set as soon as the key matches, even when the value name is then not
    // found, which lets regSetValue add to a key under its stored spelling.
    for (auto& k : state["registry"].items()) {
        if (model::foldCase(k.key()) != key) {
            continue;
        }
        if (keyOut != nullptr) {
            *keyOut = &k.value();
        }
        for (auto& v : k.value().items()) {
            if (model::foldCase(v.key()) == name) {
                return &v.value();
            }
        }
        return nullptr;
    }
    return nullptr;
}

RegistryValue expandStateDirectory(RegistryValue value) {
    if (value.type != kRegSz) {
        return value;
    }
    const std::string reference = kStateDirectoryReference;
    const std::string dir = stateDirectory();
    std::string text = value.text();
    std::size_t at = 0;
    // Searching resumes after the inserted text; otherwise a directory whose own name holds the
    // reference would be expanded forever. With the directory "/s", "%PAVRIT_STATE_DIR%/x" becomes
    // "/s/x" and the search goes on from offset 2. With no directory to name, the reference is
    // simply removed.
    while ((at = text.find(reference, at)) != std::string::npos) {
        text.replace(at, reference.size(), dir);
        at += dir.size();
    }
    return RegistryValue::string(text);
}

}  // namespace

RegistryValue RegistryValue::dword(uint32_t value) {
    RegistryValue v;
    v.type = kRegDword;
    // Lowest byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
    v.data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return v;
}

RegistryValue RegistryValue::binary(std::vector<uint8_t> bytes) {
    RegistryValue v;
    v.type = kRegBinary;
    v.data = std::move(bytes);
    return v;
}

RegistryValue RegistryValue::string(const std::string& text) {
    RegistryValue v;
    v.type = kRegSz;
    v.data.assign(text.begin(), text.end());
    return v;
}

std::string stateDirectory() {
    const std::string explicitDir = getEnv("PAVRIT_STATE_DIR").value_or("");
    if (!explicitDir.empty()) {
        return explicitDir;
    }
    const std::string xdg = getEnv("XDG_STATE_HOME").value_or("");
    // A relative XDG_STATE_HOME is passed over in favour of HOME, whereas PAVRIT_STATE_DIR is
    // taken as it stands. A variable set to nothing counts as unset.
    if (!xdg.empty() && xdg.front() == '/') {
        return xdg + kPathSeparator + "pavrit";
    }
    const std::string home = getEnv("HOME").value_or("");
    if (!home.empty()) {
        return home + kPathSeparator + ".local" + kPathSeparator + "state" + kPathSeparator + "pavrit";
    }
    return {};
}

uint32_t regQueryValue(const std::string& keyPath, const std::string& valueName, RegistryValue& out) {
    {
        // Held for the block only, so the model is consulted after the mutex is released.
        std::lock_guard<std::mutex> lock(g_stateLock);
        Json state;
        if (loadState(stateFilePath(), state) == StateRead::Loaded) {
            if (const Json* stored = findStateValue(state, keyPath, valueName, nullptr)) {
                out = expandStateDirectory(model::readRegistryValue(*stored, valueName));
                return kSuccess;
            }
        }
    }
    if (const MachineModel* machine = activeMachineModel()) {
        if (const RegistryValue* value = machine->registryValue(keyPath, valueName)) {
            out = expandStateDirectory(*value);
            return kSuccess;
        }
    }
    setLastError(kErrorFileNotFound);
    return kErrorFileNotFound;
}

uint32_t regQueryString(const std::string& keyPath, const std::string& valueName, std::string& out) {
    RegistryValue value;
    const uint32_t status = regQueryValue(keyPath, valueName, value);
    if (status != kSuccess) {
        return status;
    }
    if (value.type != kRegSz) {
        setLastError(kErrorUnsupportedType);
        return kErrorUnsupportedType;
    }
    out = value.text();
    return kSuccess;
}

uint32_t regSetValue(const std::string& keyPath, const std::string& valueName, const RegistryValue& value) {
    // Refuse here whatever the reader of the state file would refuse: one such value would
    // make the whole file unreadable.
    const bool wellFormed =
        (value.type == kRegDword && value.data.size() == 4) ||
        (value.type == kRegBinary && value.data.size() <= model::kMaxRegistryBinaryBytes) ||
        (value.type == kRegSz && value.data.size() <= model::kMaxRegistryStringBytes && model::isUtf8(value.text()));
    // An empty value name is accepted; an empty key path is not.
    if (keyPath.empty() || !wellFormed || !model::isUtf8(keyPath) || !model::isUtf8(valueName)) {
        return kErrorInvalidParameter;
    }
    const std::string dir = stateDirectory();
    if (dir.empty() || !createStateDirectory(dir)) {
        return kErrorAccessDenied;
    }
    const std::string path = dir + kPathSeparator + kStateFileName;
    // Taken before the load and held until the write returns, so that no other writer's change
    // falls between the two and is lost. The directory has to exist by now, since the lock file
    // lies in it.
    StateFileLock lock(g_stateLock, dir + kPathSeparator + kLockFileName);
    if (!lock.held()) {
        return kErrorAccessDenied;
    }
    Json state;
    if (loadState(path, state) == StateRead::Unreadable) {
        return kErrorInvalidData;
    }
    Json* key = nullptr;
    // Three cases: the value exists and is overwritten in place, only its key exists and gains a
    // member, or neither exists and both are created. Writing to "software\\demo" when
    // "SOFTWARE\\Demo" is stored therefore changes the stored key and adds no second one differing
    // in case.
    if (Json* stored = findStateValue(state, keyPath, valueName, &key)) {
        *stored = model::registryValueJson(value);
    } else if (key != nullptr) {
        (*key)[valueName] = model::registryValueJson(value);
    } else {
        state["registry"][keyPath][valueName] = model::registryValueJson(value);
    }
    return writeStateFile(path, state, kMaxStateBytes);
}

}  // namespace pwr::os
