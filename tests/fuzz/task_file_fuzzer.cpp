// The task file loader: any bytes left in TaskQueueData.dat (a crash, a full disk, another
// program) load without a fault, and every task loaded is written back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/sync_task.h"
#include "sync/task_queue.h"
#include "tests/fuzz/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static skyfold::fuzz::InputFile file("TaskQueueData.dat");
    file.write(data, size);
    skyfold::TaskQueue queue(file.path());
    const auto tasks = queue.pendingTasks();
    if (tasks.size() > size / skyfold::TaskRecordSize) std::abort();
    for (const auto& task : tasks) {
        (void)task.pathText();
        const auto again = skyfold::decodeTaskRecord(skyfold::encodeTaskRecord(task));
        if (!again || !(*again == task)) std::abort();
    }
    return 0;
}
