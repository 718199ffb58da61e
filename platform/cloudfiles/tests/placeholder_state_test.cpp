#include <gtest/gtest.h>
#include "platform/cloudfiles/placeholder_state.h"
