#pragma once
// Mumble Link's shared block (Mumble's published "LinkedMem" layout) and the vectors it carries.
// Its text fields are the platform's wchar_t: UTF-16 on Windows, UTF-32 on Linux. The layout is
// a template over the code unit so that both forms are checked here, whichever one we build.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorna::shared_blocks {

using Vec3 = std::array<float, 3>;

// Position, front and top of the avatar or of the camera. Mumble's axes: +X right, +Y up,
// +Z front, in metres.
struct LinkVectors {
  Vec3 position{0.0f, 0.0f, 0.0f};
  Vec3 front{0.0f, 0.0f, 1.0f};
  Vec3 top{0.0f, 1.0f, 0.0f};
};

template <class Unit>
struct LinkedMem {
  static constexpr std::size_t name_units = 256;         // application name, with its terminating zero
  static constexpr std::size_t identity_units = 256;     // identity, with its terminating zero
  static constexpr std::size_t context_bytes = 256;
  static constexpr std::size_t description_units = 2048; // description, with its terminating zero

  std::uint32_t version;
  std::uint32_t tick;
  Vec3 avatar_position;
  Vec3 avatar_front;
  Vec3 avatar_top;
  std::array<Unit, name_units> name;
  Vec3 camera_position;
  Vec3 camera_front;
  Vec3 camera_top;
  std::array<Unit, identity_units> identity;
  std::uint32_t context_len;
  std::array<std::uint8_t, context_bytes> context;
  std::array<Unit, description_units> description;
};

// The code unit of this platform's wchar_t, which is what Mumble reads.
static_assert(sizeof(wchar_t) == 2 || sizeof(wchar_t) == 4);
using LinkCodeUnit = std::conditional_t<sizeof(wchar_t) == 2, char16_t, char32_t>;
using PlatformLinkedMem = LinkedMem<LinkCodeUnit>;

static_assert(std::is_standard_layout_v<LinkedMem<char16_t>> && std::is_trivially_copyable_v<LinkedMem<char16_t>>);
static_assert(std::is_standard_layout_v<LinkedMem<char32_t>> && std::is_trivially_copyable_v<LinkedMem<char32_t>>);

// Windows (2-byte wchar_t).
static_assert(offsetof(LinkedMem<char16_t>, tick) == 4);
static_assert(offsetof(LinkedMem<char16_t>, avatar_position) == 8);
static_assert(offsetof(LinkedMem<char16_t>, avatar_front) == 20);
static_assert(offsetof(LinkedMem<char16_t>, avatar_top) == 32);
static_assert(offsetof(LinkedMem<char16_t>, name) == 44);
static_assert(offsetof(LinkedMem<char16_t>, camera_position) == 556);
static_assert(offsetof(LinkedMem<char16_t>, camera_front) == 568);
static_assert(offsetof(LinkedMem<char16_t>, camera_top) == 580);
static_assert(offsetof(LinkedMem<char16_t>, identity) == 592);
static_assert(offsetof(LinkedMem<char16_t>, context_len) == 1104);
static_assert(offsetof(LinkedMem<char16_t>, context) == 1108);
static_assert(offsetof(LinkedMem<char16_t>, description) == 1364);
static_assert(sizeof(LinkedMem<char16_t>) == 5460);

// Linux (4-byte wchar_t).
static_assert(offsetof(LinkedMem<char32_t>, tick) == 4);
static_assert(offsetof(LinkedMem<char32_t>, avatar_position) == 8);
static_assert(offsetof(LinkedMem<char32_t>, avatar_front) == 20);
static_assert(offsetof(LinkedMem<char32_t>, avatar_top) == 32);
static_assert(offsetof(LinkedMem<char32_t>, name) == 44);
static_assert(offsetof(LinkedMem<char32_t>, camera_position) == 1068);
static_assert(offsetof(LinkedMem<char32_t>, camera_front) == 1080);
static_assert(offsetof(LinkedMem<char32_t>, camera_top) == 1092);
static_assert(offsetof(LinkedMem<char32_t>, identity) == 1104);
static_assert(offsetof(LinkedMem<char32_t>, context_len) == 2128);
static_assert(offsetof(LinkedMem<char32_t>, context) == 2132);
static_assert(offsetof(LinkedMem<char32_t>, description) == 2388);
static_assert(sizeof(LinkedMem<char32_t>) == 10580);

}  // namespace vorna::shared_blocks
