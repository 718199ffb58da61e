// The few process-wide values that several subsystems share. Each is written as stated
// and read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace skyfold {

// Set once to request shut-down (command socket, signals, start-up failure); never reset.
extern std::atomic<bool> stopRequested;

// The sync root, $HOME/BrivonDrive. Written once during start-up before any other thread
// reads it (setSyncRootPath), then only read.
const std::wstring& syncRootPath();
void setSyncRootPath(std::wstring path);

// The two folders directly below the sync root that accept new items, in this order.
inline const std::array<std::wstring, 2> TopLevelFolderNames = {L"我的书架", L"我的文库"};

// Activity bits; changed only with fetch_or / fetch_and so no writer overwrites the other bit.
extern std::atomic<std::uint8_t> busyFlags;
constexpr std::uint8_t RefreshPending = 1;   // set by the periodic refresh, cleared by a listing
constexpr std::uint8_t HydrationActive = 2;  // set and cleared by hydration

}  // namespace skyfold
