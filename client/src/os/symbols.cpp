/*
 * Answers symbol look-ups from the images of the active machine model. A caller first turns a
 * module path into its final path, then loads the image by that final path at a base of its
 * choice, and can then ask for the name at an address. Loading copies the image into a session
 * shared by the whole process and guarded by one mutex, so look-ups use the session alone and
 * never go back to the model. Loaded ranges never overlap, which lets a look-up settle on one
 * image by its base.
 */
#include "os/symbols.h"

#include <mutex>
#include <vector>

#include "os/error.h"
#include "os/machine_model.h"
#include "os/symbols_model.h"

namespace pwr::os {

namespace model {

namespace {
constexpr std::size_t kMaxImages = 4096;
constexpr std::size_t kMaxSymbols = 1u << 20;
constexpr std::size_t kMaxPathBytes = 32767;
constexpr std::size_t kMaxSymbolNameBytes = 2000;
}  // namespace

std::vector<ModelImage> readModelImages(const Json& section, const std::string& path) {
    expectArray(section, path, kMaxImages);
    std::vector<ModelImage> images;
    for (std::size_t i = 0; i < section.size(); ++i) {
        const std::string at = indexPath(path, i);
        const Json& entry = section[i];
        expectObject(entry, at, {"path", "finalPath", "size", "symbols"});
        ModelImage image;
        image.path = readString(requiredMember(entry, at, "path"), fieldPath(at, "path"), kMaxPathBytes);
        image.finalPath = image.path;
        if (const Json* finalPath = optionalMember(entry, "finalPath")) {
            image.finalPath = readString(*finalPath, fieldPath(at, "finalPath"), kMaxPathBytes);
        }
        image.size = readUnsigned(requiredMember(entry, at, "size"), fieldPath(at, "size"), UINT32_MAX);
        // A size of 0 would also make the offset limit below, size - 1, wrap around to the largest
        // 64-bit number.
        if (image.size == 0) {
            throw FieldError(fieldPath(at, "size"), "expected an image size above 0");
        }
        if (const Json* symbols = optionalMember(entry, "symbols")) {
            const std::string symbolsPath = fieldPath(at, "symbols");
            if (!symbols->is_object() || symbols->size() > kMaxSymbols) {
                throw FieldError(symbolsPath, "expected an object of offsets and names");
            }
            for (const auto& [offsetText, name] : symbols->items()) {
                const std::string namePath = fieldPath(symbolsPath, offsetText);
                // Offsets run from 0 to size - 1, so a symbol always lies inside its image. The
                // map sorts them, which the nearest-below search relies on.
                const uint64_t offset = readUnsigned(Json(offsetText), namePath, image.size - 1);
                image.symbols[offset] = readString(name, namePath, kMaxSymbolNameBytes);
            }
        }
        images.push_back(std::move(image));
    }
    return images;
}

}  // namespace model

namespace {

// The mutex must be held for every access to loaded.
struct SymbolSession {
    std::mutex mutex;
    std::map<uint64_t, ModelImage> loaded;  // copies, by base
};

// Created on first use and deliberately not destroyed, so it stays usable by code that runs while
// the process exits.
SymbolSession& session() {
    static SymbolSession* instance = new SymbolSession();
    return *instance;
}

char16_t foldChar(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Compares one model byte with one UTF-16 unit. The cast through unsigned char stops sign
// extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
bool samePath(const std::u16string& path, const std::string& modelPath) {
    if (path.size() != modelPath.size()) {
        return false;
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (foldChar(path[i]) != foldChar(static_cast<char16_t>(static_cast<unsigned char>(modelPath[i])))) {
            return false;
        }
    }
    return true;
}

std::u16string widenLatin1(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (const char c : text) {
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    }
    return out;
}

// Null when no model is active. The list belongs to the model, so the pointer must not be kept
// beyond the call that asked for it.
const std::vector<ModelImage>* modelImages() {
    const MachineModel* machine = activeMachineModel();
    return machine != nullptr ? &machine->images() : nullptr;
}

}  // namespace

// The first image with a matching path wins; finalPath is left untouched on failure.
uint32_t openModuleFinalPath(const std::u16string& modulePath, std::u16string& finalPath) {
    if (const std::vector<ModelImage>* images = modelImages()) {
        for (const ModelImage& image : *images) {
            if (samePath(modulePath, image.path)) {
                finalPath = widenLatin1(image.finalPath);
                return 0;
            }
        }
    }
    return kStatusObjectNameNotFound;
}

// Nothing needs preparing, since the session comes into being on first use.
bool initializeSymbols() {
    return true;
}

bool loadSymbolImage(const std::u16string& imagePath, uint64_t base, uint64_t& loadedBase,
                     uint64_t& imageSize) {
    SymbolSession& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (base == 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    const std::vector<ModelImage>* images = modelImages();
    const ModelImage* found = nullptr;
    for (std::size_t i = 0; images != nullptr && i < images->size() && found == nullptr; ++i) {
        // Matches the final path, not the path openModuleFinalPath takes, so its result is what
        // belongs here.
        if (samePath(imagePath, (*images)[i].finalPath)) {
            found = &(*images)[i];
        }
    }
    if (found == nullptr) {
        setLastError(kErrorFileNotFound);
        return false;
    }
    // The range must not overlap an image already loaded.
    auto next = s.loaded.lower_bound(base);
    // Only the two neighbours need checking, because ranges already loaded do not overlap each
    // other. Neither subtraction can wrap: next starts at or above base, the previous image below
    // it. With an image of size 0x9000 at 0x10000, base 0x18000 is 0x8000 above it and refused,
    // while 0x19000 is accepted. The same base again counts as an overlap with next.
    const bool overlapsNext = next != s.loaded.end() && next->first - base < found->size;
    const bool overlapsPrevious =
        next != s.loaded.begin() && base - std::prev(next)->first < std::prev(next)->second.size;
    // The last test refuses a range that runs past the top of the address space.
    if (overlapsNext || overlapsPrevious || base + found->size < base) {
        setLastError(kErrorAlreadyExists);
        return false;
    }
    s.loaded[base] = *found;
    loadedBase = base;
    imageSize = found->size;
    return true;
}

bool symbolFromAddress(uint64_t address, std::string& name) {
    SymbolSession& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    // upper_bound finds the first image above the address, so the one before it is the only
    // candidate. If there is none before it, stepping back would be invalid, hence the check
    // first.
    auto image = s.loaded.upper_bound(address);
    if (image == s.loaded.begin()) {
        setLastError(487);
        return false;
    }
    --image;
    const uint64_t offset = address - image->first;
    // The address lies in the gap behind the candidate image.
    if (offset >= image->second.size) {
        setLastError(487);
        return false;
    }
    const auto& symbols = image->second.symbols;
    // The same search among the symbols: with symbols at 0x0 and 0x1200, offset 0x1234 gives the
    // one at 0x1200. How far the address lies past the symbol is not reported.
    auto symbol = symbols.upper_bound(offset);
    if (symbol == symbols.begin()) {
        setLastError(126);
        return false;
    }
    --symbol;
    name = symbol->second;
    return true;
}

void resetSymbols() {
    SymbolSession& s = session();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded.clear();
}

}  // namespace pwr::os
