// Stands in for a Mumble client on the game machine: creates the "MumbleLink" block as Mumble
// does on Windows (page-file backed, 5460 bytes, all zero), prints "ready", then prints the
// block as one line of JSON for every line read on stdin, until end of input. The block lives
// as long as this program (or the bridge) holds it.
//
// Fields are decoded from Mumble's published Windows offsets (wchar_t of 2 bytes), not through
// the bridge's own struct. Texts come as UTF-8 and, for the identity, also as the raw UTF-16
// code units, so a test can see surrogate pairs:
//   {"version":2,"tick":100,"avatar_position":[...],"avatar_front":[...],"avatar_top":[...],
//    "name":"...","camera_position":[...],"camera_front":[...],"camera_top":[...],
//    "identity":"...","identity_units":[...],"context_hex":"...","description":"...","all_zero":false}
//
//   mumble_link_client [--name NAME] [--size BYTES]   (defaults: MumbleLink, 5460)
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

constexpr std::size_t link_size = 5460;

std::uint32_t u32(const unsigned char* block, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t{block[offset + i]} << (8 * i);
  return value;
}

nlohmann::json vector3(const unsigned char* block, std::size_t offset) {
  nlohmann::json values = nlohmann::json::array();
  for (std::size_t i = 0; i < 3; ++i) {
    float value = 0;
    std::memcpy(&value, block + offset + 4 * i, 4);
    values.push_back(value);
  }
  return values;
}

// The code units up to the first zero (or the end of the field).
std::vector<std::uint16_t> units(const unsigned char* block, std::size_t offset, std::size_t count) {
  std::vector<std::uint16_t> text;
  for (std::size_t i = 0; i < count; ++i) {
    const auto unit = static_cast<std::uint16_t>(block[offset + 2 * i] | block[offset + 2 * i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

std::string utf8(const std::vector<std::uint16_t>& text) {
  if (text.empty()) return {};
  std::wstring wide(text.begin(), text.end());
  const int length = static_cast<int>(wide.size());
  const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(bytes), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::string describe(const unsigned char* block, std::size_t size) {
  const auto identity = units(block, 592, 256);
  const std::uint32_t context_len = std::min<std::uint32_t>(u32(block, 1104), 256);
  std::string context_hex;
  for (std::uint32_t i = 0; i < context_len; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", block[1108 + i]);
    context_hex += pair;
  }
  return nlohmann::json{
      {"version", u32(block, 0)},
      {"tick", u32(block, 4)},
      {"avatar_position", vector3(block, 8)},
      {"avatar_front", vector3(block, 20)},
      {"avatar_top", vector3(block, 32)},
      {"name", utf8(units(block, 44, 256))},
      {"camera_position", vector3(block, 556)},
      {"camera_front", vector3(block, 568)},
      {"camera_top", vector3(block, 580)},
      {"identity", utf8(identity)},
      {"identity_units", identity},
      {"context_len", u32(block, 1104)},
      {"context_hex", context_hex},
      {"description", utf8(units(block, 1364, 2048))},
      {"all_zero", std::all_of(block, block + size, [](unsigned char b) { return b == 0; })},
  }
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring name = L"MumbleLink";
  std::size_t size = link_size;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const std::string value = argv[i + 1];
    if (option == "--name") {
      name.assign(value.begin(), value.end());
    } else if (option == "--size") {
      size = std::stoul(value);
    }
  }

  HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                        name.c_str());
  if (mapping == nullptr) {
    std::fprintf(stderr, "mumble_link_client: CreateFileMapping failed (error %lu)\n", ::GetLastError());
    return 1;
  }
  void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
  if (view == nullptr) {
    std::fprintf(stderr, "mumble_link_client: MapViewOfFile failed (error %lu)\n", ::GetLastError());
    return 1;
  }
  const auto* block = static_cast<const unsigned char*>(view);
  // Only a full-size block can be decoded; a smaller one is there to be refused by the bridge.
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (size >= link_size) {
      std::cout << describe(block, size) << std::endl;
    } else {
      std::cout << nlohmann::json{{"all_zero", std::all_of(block, block + size, [](unsigned char b) { return b == 0; })}}.dump()
                << std::endl;
    }
  }
  ::UnmapViewOfFile(view);
  ::CloseHandle(mapping);
  return 0;
}
