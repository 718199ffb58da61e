#include <chrono>
#include <thread>

#include "host/shared_state.h"

int main() {
    while (!skyfold::stopRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    return 1;
}
