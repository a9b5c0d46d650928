/*
 * Flattens the settings into the worker's parameter block; an entry whose check value is anything
 * but 1 gets a null name, which the worker later reads as an empty one.
 */
#include "wizard/update_job.h"

#include "settings/settings.h"

namespace wizard {

UpdateJob MakeUpdateJob(const settings::Settings &s, std::int32_t connection, pf_window *window)
{
    UpdateJob job;
    job.bootFile = s.m_nCheck1 == 1 ? s.FileName(1).c_str() : nullptr;
    job.firmwareFile = s.m_nCheck2 == 1 ? s.FileName(2).c_str() : nullptr;
    job.connection = connection;
    job.window = window;
    job.selectMask = s.m_nSelectMask;
    job.targetNum = s.m_nTargetNum;
    job.flashAddress = s.m_nFlashAddress;
    job.writeSize = s.m_nWriteSize;
    return job;
}

}  // namespace wizard
