// The sync root's description: the folder the client serves and the two folders directly
// below it that accept new items. The host fixes the path once at start-up and hands it down
// by reference (as a path or through the bindings); lower layers never look it up.
#pragma once

#include <array>
#include <string>

namespace skyfold {

// The two folders directly below the sync root that accept new items, in this order.
inline const std::array<std::wstring, 2> TopLevelFolderNames = {L"我的书架", L"我的文库"};

}  // namespace skyfold
