#include <gtest/gtest.h>
#include "platform/cloudfiles/file_handle.h"
