/*
 * Turns the JSON description of storage drives into ModelStorageDrive records, checking each value
 * as it is read and throwing FieldError with the path of the field at fault. readStorage walks the
 * list and hands each entry to readDrive, which leaves IDENTIFY data, geometry and the parent
 * device to their own helpers. The PCI devices must be read beforehand, because a parent is stored
 * as an index into their list. The checks here carry weight later: the code that answers drive
 * requests multiplies the geometry and returns the error code without checking them again.
 */
#include "os/storage_model_reader.h"

#include <cstdio>

#include "os/machine_model.h"

namespace pwr::os::model {

namespace {

constexpr std::size_t kMaxDrives = 64;
constexpr std::size_t kStorageModelMaxTextLength = 1024;
constexpr std::size_t kIdentifyBytes = 512;
constexpr std::size_t kModelNumberWord = 27;  // words 27-46: 40 characters
constexpr std::size_t kModelNumberLength = 40;
constexpr std::size_t kSerialNumberWord = 10;  // words 10-19: 20 characters
constexpr std::size_t kSerialNumberLength = 20;

// ATA strings: two characters a word, the first in the high byte, padded with blanks.
void putAtaString(std::vector<uint8_t>& data, std::size_t firstWord, std::size_t length, const std::string& text) {
    // The i ^ 1 swaps the characters of each pair, since words are stored low byte first. For "AB"
    // at word 27, 'A' goes to byte 55 and 'B' to byte 54, which makes the word 0x4142. The length
    // must be even, or the last character would land outside the field.
    for (std::size_t i = 0; i < length; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        data[2 * firstWord + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

// Builds the data in layers, and the order matters: the two strings go in first, single words may
// then overwrite any part of them, and the cut to a shorter length comes last, while the buffer
// still has its full 512 bytes for the writes before it.
std::vector<uint8_t> readIdentify(const Json& value, const std::string& path) {
    expectObject(value, path, {"model", "serial", "words", "bytes"});
    std::vector<uint8_t> data(kIdentifyBytes, 0);
    if (const Json* text = optionalMember(value, "model")) {
        putAtaString(data, kModelNumberWord, kModelNumberLength,
                     readString(*text, fieldPath(path, "model"), kModelNumberLength));
    }
    if (const Json* text = optionalMember(value, "serial")) {
        putAtaString(data, kSerialNumberWord, kSerialNumberLength,
                     readString(*text, fieldPath(path, "serial"), kSerialNumberLength));
    }
    if (const Json* words = optionalMember(value, "words")) {
        const std::string at = fieldPath(path, "words");
        if (!words->is_object()) {
            throw FieldError(at, "expected an object of words by number");
        }
        for (const auto& item : words->items()) {
            const std::string wordPath = fieldPath(at, item.key());
            // The key is wrapped as a JSON string so that readUnsigned can parse it like a value.
            // The limit of 255 keeps 2 * index + 1 within the 512 bytes.
            const uint64_t index = readUnsigned(Json(item.key()), wordPath, kIdentifyBytes / 2 - 1);
            const uint64_t word = readUnsigned(item.value(), wordPath, 0xFFFF);
            // Low byte first: word 83 with the value 0x7400 puts 0x00 in byte 166 and 0x74 in byte
            // 167.
            data[2 * index] = static_cast<uint8_t>(word);
            data[2 * index + 1] = static_cast<uint8_t>(word >> 8);
        }
    }
    if (const Json* bytes = optionalMember(value, "bytes")) {
        // The limit is the full size, so this can only shorten the data. With 0 the drive still
        // has IDENTIFY data, though empty, and so answers the command with no bytes.
        data.resize(readUnsigned(*bytes, fieldPath(path, "bytes"), kIdentifyBytes));
    }
    return data;
}

ModelDriveGeometry readGeometry(const Json& value, const std::string& path) {
    expectObject(value, path, {"cylinders", "tracksPerCylinder", "sectorsPerTrack", "bytesPerSector"});
    // Each caller passes the largest value its field can hold, so the narrowing casts below lose
    // nothing.
    const auto number = [&](const char* key, uint64_t maximum) {
        return readUnsigned(requiredMember(value, path, key), fieldPath(path, key), maximum);
    };
    ModelDriveGeometry geometry;
    geometry.cylinders = number("cylinders", INT64_MAX);
    geometry.tracksPerCylinder = static_cast<uint32_t>(number("tracksPerCylinder", UINT32_MAX));
    geometry.sectorsPerTrack = static_cast<uint32_t>(number("sectorsPerTrack", UINT32_MAX));
    geometry.bytesPerSector = static_cast<uint32_t>(number("bytesPerSector", UINT32_MAX));
    // The drive's size in bytes is answered as a signed 64-bit number beside the geometry.
    uint64_t size = 0;
    // Each step is checked for 64-bit overflow before the next uses its result. The last
    // comparison catches products that fit 64 bits unsigned but not signed: 2^40 * 2^8 * 2^6 * 2^9
    // is 2^63 and is refused.
    if (__builtin_mul_overflow(geometry.cylinders, uint64_t{geometry.tracksPerCylinder}, &size) ||
        __builtin_mul_overflow(size, uint64_t{geometry.sectorsPerTrack}, &size) ||
        __builtin_mul_overflow(size, uint64_t{geometry.bytesPerSector}, &size) || size > INT64_MAX) {
        throw FieldError(path, "expected a geometry of at most 2^63 - 1 bytes");
    }
    return geometry;
}

// Returns the position of the named function in pciDevices, so the index holds only while that
// list keeps its order.
std::size_t readParent(const Json& value, const std::string& path, const std::vector<ModelPciDevice>& pciDevices) {
    const std::string text = readString(value, path, 16);
    unsigned bus = 0;
    unsigned device = 0;
    unsigned function = 0;
    char end = 0;
    // The trailing %c detects leftover text: "0:23.0" converts three fields and is accepted, while
    // "0:23.0x" converts four and is refused. The numbers are decimal.
    if (std::sscanf(text.c_str(), "%u:%u.%u%c", &bus, &device, &function, &end) == 3) {
        for (std::size_t i = 0; i < pciDevices.size(); ++i) {
            if (pciDevices[i].bus == bus && pciDevices[i].device == device && pciDevices[i].function == function) {
                return i;
            }
        }
    }
    throw FieldError(path, "expected the \"bus:device.function\" of one of the pciDevices");
}

ModelStorageDrive readDrive(const Json& value, const std::string& path, const std::vector<ModelPciDevice>& pciDevices) {
    expectObject(value, path,
                 {"interface", "instanceId", "parent", "address", "location", "present", "identify", "geometry",
                  "geometryError", "missing"});
    ModelStorageDrive drive;
    const std::string interface =
        readString(requiredMember(value, path, "interface"), fieldPath(path, "interface"), 16);
    if (interface != "disk" && interface != "cdrom") {
        throw FieldError(fieldPath(path, "interface"), "expected \"disk\" or \"cdrom\"");
    }
    drive.optical = interface == "cdrom";
    drive.instanceId =
        readString(requiredMember(value, path, "instanceId"), fieldPath(path, "instanceId"), kStorageModelMaxTextLength);
    if (drive.instanceId.empty()) {
        throw FieldError(fieldPath(path, "instanceId"), "expected a device instance id");
    }
    if (const Json* parent = optionalMember(value, "parent")) {
        drive.parentPciDevice = readParent(*parent, fieldPath(path, "parent"), pciDevices);
    }
    // A drive that doesn't mention its address has address 0. Having no address at all must be
    // asked for through "missing" below.
    drive.address = 0;
    if (const Json* address = optionalMember(value, "address")) {
        drive.address = static_cast<uint32_t>(readUnsigned(*address, fieldPath(path, "address"), UINT32_MAX));
    }
    if (const Json* location = optionalMember(value, "location")) {
        drive.location = readString(*location, fieldPath(path, "location"), kStorageModelMaxTextLength);
    }
    if (const Json* present = optionalMember(value, "present")) {
        if (!present->is_boolean()) {
            throw FieldError(fieldPath(path, "present"), "expected true or false");
        }
        drive.present = present->get<bool>();
    }
    if (const Json* identify = optionalMember(value, "identify")) {
        drive.identify = readIdentify(*identify, fieldPath(path, "identify"));
    }
    if (const Json* geometry = optionalMember(value, "geometry")) {
        drive.geometry = readGeometry(*geometry, fieldPath(path, "geometry"));
    }
    // When both a geometry and an error are given, the geometry request answers with the geometry
    // and the error goes unused.
    if (const Json* error = optionalMember(value, "geometryError")) {
        drive.geometryError = static_cast<uint32_t>(readUnsigned(*error, fieldPath(path, "geometryError"), UINT32_MAX));
        // The code is returned as the result of the geometry request, where 0 would read as
        // success with nothing written to the output.
        if (drive.geometryError == 0) {
            throw FieldError(fieldPath(path, "geometryError"), "expected an error code other than 0");
        }
    }
    // Handled after "address", so listing it here wins even over an address given explicitly.
    if (const Json* missing = optionalMember(value, "missing")) {
        const std::string at = fieldPath(path, "missing");
        expectArray(*missing, at, 1);
        for (std::size_t i = 0; i < missing->size(); ++i) {
            if (readString((*missing)[i], indexPath(at, i), 16) != "address") {
                throw FieldError(indexPath(at, i), "expected \"address\"");
            }
            drive.address.reset();
        }
    }
    return drive;
}

}  // namespace

// Keeps the drives in the order of the list, because an opened drive is found again by its index.
// A section without "drives" gives an empty list.
std::vector<ModelStorageDrive> readStorage(const Json& section, const std::string& path,
                                           const std::vector<ModelPciDevice>& pciDevices) {
    expectObject(section, path, {"drives"});
    std::vector<ModelStorageDrive> drives;
    if (const Json* list = optionalMember(section, "drives")) {
        const std::string at = fieldPath(path, "drives");
        expectArray(*list, at, kMaxDrives);
        for (std::size_t i = 0; i < list->size(); ++i) {
            drives.push_back(readDrive((*list)[i], indexPath(at, i), pciDevices));
            // Compares the new drive with the earlier ones only, ignoring case, so the error
            // points at the later of two equal ids. With at most 64 drives that is 2016
            // comparisons at worst.
            for (std::size_t k = 0; k + 1 < drives.size(); ++k) {
                if (foldCase(drives[k].instanceId) == foldCase(drives.back().instanceId)) {
                    throw FieldError(fieldPath(indexPath(at, i), "instanceId"), "the id of an earlier drive");
                }
            }
        }
    }
    return drives;
}

}  // namespace pwr::os::model
