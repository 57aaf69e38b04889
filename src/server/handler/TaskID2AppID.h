// Which app a task id belongs to: a list of {task id, APPInfo} pairs under a
// lock of its own. The action handler keeps one; nothing fills it yet.
#pragma once

#include <list>
#include <mutex>

#include "common/APPInfo.h"

namespace VESK {
namespace Server {

struct TaskID2AppID {
    unsigned long taskID;
    VESK::Common::APPInfo app;
};

class TaskID2AppIDList {
public:
    // Appends {taskID, app}; 1.
    int add(unsigned long taskID, const VESK::Common::APPInfo& app) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_list.push_back(TaskID2AppID{taskID, app});
        return 1;
    }

    // The first pair with taskID; none: task id all ones and APPInfo {0, 0, 3, 0}.
    TaskID2AppID get(unsigned long taskID) const {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const TaskID2AppID& entry : m_list) {
            if (entry.taskID == taskID) return entry;
        }
        return TaskID2AppID{static_cast<unsigned long>(-1), VESK::Common::APPInfo()};
    }

private:
    mutable std::mutex m_mutex;
    std::list<TaskID2AppID> m_list;
};

}  // namespace Server
}  // namespace VESK
