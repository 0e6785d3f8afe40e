// The modes the demo data's files and folders are written with.
#pragma once

namespace brackmoor::devdata {

inline constexpr unsigned DEMO_FILE_MODE = 0644;
inline constexpr unsigned DEMO_FOLDER_MODE = 0755;

}  // namespace brackmoor::devdata
