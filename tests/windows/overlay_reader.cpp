// Reads the talking overlay block the way an in-game overlay does and prints it as one line of
// JSON, decoded byte by byte from the published offsets (not through the bridge's own struct):
//   {"magic":3735928559,"version":1,"count":2,"formids":[7,9,0,...],"reserved":0,"updated_ms":1234}
//
//   overlay_reader [--name NAME]            prints the block once; exit 1 when there is none
//   overlay_reader --hold [--name NAME]     opens the block once and keeps it open, printing it
//                                           for every line read on stdin, until end of input
//   overlay_reader --occupy [--name NAME]   holds the block's name with an event, so that no
//                                           block can be created under it; prints "ready" and
//                                           waits for the end of stdin
// The default name is the bridge's, "Local\VornaVoiceOverlay".
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

constexpr std::size_t block_size = 88;

std::uint64_t little_endian(const unsigned char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return value;
}

std::string describe(const unsigned char* block) {
  nlohmann::json formids = nlohmann::json::array();
  for (std::size_t i = 0; i < 16; ++i) formids.push_back(little_endian(block + 12 + 4 * i, 4));
  return nlohmann::json{{"magic", little_endian(block, 4)},        {"version", little_endian(block + 4, 4)},
                        {"count", little_endian(block + 8, 4)},    {"formids", formids},
                        {"reserved", little_endian(block + 76, 4)}, {"updated_ms", little_endian(block + 80, 8)}}
      .dump();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "overlay_reader: %s failed (error %lu)\n", what.c_str(), ::GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "once";
  std::string name = "Local\\VornaVoiceOverlay";
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--hold" || argument == "--occupy") {
      mode = argument.substr(2);
    } else if (argument == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else {
      std::fprintf(stderr, "usage: overlay_reader [--hold | --occupy] [--name NAME]\n");
      return 2;
    }
  }

  std::string line;
  if (mode == "occupy") {
    HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    if (event == nullptr) return fail("CreateEvent " + name);
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) {
    }
    ::CloseHandle(event);
    return 0;
  }

  HANDLE mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (mapping == nullptr) return fail("OpenFileMapping " + name);
  const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, block_size);
  if (view == nullptr) return fail("MapViewOfFile " + name);
  const auto* block = static_cast<const unsigned char*>(view);

  if (mode == "once") {
    std::cout << describe(block) << std::endl;
  } else {
    std::cout << "ready" << std::endl;
    while (std::getline(std::cin, line)) std::cout << describe(block) << std::endl;
  }
  ::UnmapViewOfFile(view);
  ::CloseHandle(mapping);
  return 0;
}
