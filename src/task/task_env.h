// The fields of the task environment record mp_env, which start-up fills and the services read.
#pragma once

namespace zul::task_env {

inline constexpr int kFields = 9;
inline constexpr int kTaskCount = 0;  // the number of tasks in the job (mp_procs)
inline constexpr int kTaskNumber = 1;  // this task's number (taskid)
// Fields 2 to 5 hold kNotSet once start-up has filled the record.
inline constexpr int kFirstNotSet = 2;
inline constexpr int kLastNotSet = 5;
inline constexpr int kNotSet = -999;
// Field 8 is cleared by start-up; fields 6 and 7 keep their load values (0 and 1).
inline constexpr int kCleared = 8;

}  // namespace zul::task_env
