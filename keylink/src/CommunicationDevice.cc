#include <keylink/CommunicationDevice.h>

#include <mutex>
#include <new>
#include <system_error>

#include "Communication.h"
#include "platform/thread_priority.h"

namespace {

// The receiver is one device of the process and its records go to whoever
// reads it: one receiving thread at a time, or the records are split between
// the readers (and lost where two meet in the transceiver's one-record
// slots). This is the device object whose thread reads it, if any.
std::mutex g_readerLock;
const CCommunicationDevice* g_reader = nullptr;  // guarded by g_readerLock

}  // namespace

CCommunicationDevice::CCommunicationDevice()
    : m_pStudentBuf(new t_KeySetEvent{}),
      m_pTeacherBuf(new t_KeyEvent{}),
      m_pExamBuf(new t_ExamEvent{}) {}

CCommunicationDevice::~CCommunicationDevice() {
    if (m_hThread.joinable()) {
        m_bStop.store(1);
        m_hThread.join();
        std::lock_guard reader(g_readerLock);
        if (g_reader == this) {
            g_reader = nullptr;
        }
    }
    delete m_pCommunication;
    m_pCommunication = nullptr;
}

int CCommunicationDevice::InitialDevice() {
    if (m_pCommunication == nullptr) {
        m_pCommunication = new (std::nothrow) CRfCommunication();
        if (m_pCommunication == nullptr) {
            return 1;
        }
    }
    std::lock_guard reader(g_readerLock);
    // An open receiver is not opened again; a missing one is tried again.
    if (m_pCommunication->IsOpen() == 0) {
        m_pCommunication->Open();
    }
    // While another device object's thread reads the receiver this one
    // starts none. Otherwise (the first object, or the channel was set first,
    // or the earlier object is gone) the thread starts even though the
    // receiver is already open: without it this object would never receive
    // anything.
    if (g_reader == nullptr && StartThread()) {
        g_reader = this;
    }
    return 1;
}

bool CCommunicationDevice::StartThread() {
    if (m_hThread.joinable()) {
        return true;
    }
    try {
        m_hThread = std::thread(&CCommunicationDevice::ReceiveData, this);
    } catch (const std::system_error&) {
        // No thread could be made; a later InitialDevice tries again.
        return false;
    }
    return true;
}

int CCommunicationDevice::SetChannelMode(int channel) {
    if (m_pCommunication == nullptr) {
        m_pCommunication = new (std::nothrow) CRfCommunication();
        if (m_pCommunication == nullptr) {
            return 0;
        }
    }
    return m_pCommunication->SetChannelMode(channel);
}

int CCommunicationDevice::ConfigDevice(int flag) {
    if (m_pCommunication != nullptr) {
        m_pCommunication->ConfigDevice(flag);
    }
    return 1;
}

int CCommunicationDevice::GetVoteData() {
    m_bReceiveStudent.store(1);
    return 1;
}

int CCommunicationDevice::GetDeviceIdNumber() {
    return GetVoteData();
}

int CCommunicationDevice::GetFirstResponder() {
    return GetVoteData();
}

int CCommunicationDevice::GetHandUpResult() {
    return GetVoteData();
}

int CCommunicationDevice::GetPickerAnswer() {
    return GetVoteData();
}

int CCommunicationDevice::GetReplyTestAnswer() {
    return GetVoteData();
}

int CCommunicationDevice::GetRollCall() {
    return GetVoteData();
}

int CCommunicationDevice::GetPaperTestAnswer() {
    m_bReceiveExam.store(1);
    return 1;
}

int CCommunicationDevice::PauseReceiveStudentData() {
    m_bReceiveStudent.store(0);
    return 1;
}

int CCommunicationDevice::StopReceiveStudentData() {
    m_bReceiveExam.store(0);
    m_bReceiveStudent.store(0);
    std::lock_guard lock(m_csLock);
    m_nTeacherId = 0;
    m_nTeacherKey = 0;
    return 1;
}

int CCommunicationDevice::GetStudentData(t_KeySetEvent* out) {
    if (out == nullptr) {
        return 0;
    }
    std::lock_guard lock(m_csLock);
    if (m_queStudent.empty()) {
        return 0;
    }
    *out = m_queStudent.front();
    m_queStudent.pop_front();
    return 1;
}

int CCommunicationDevice::GetTeacherData(t_KeyEvent* out) {
    if (out == nullptr) {
        return 0;
    }
    std::lock_guard lock(m_csLock);
    if (m_nTeacherId == 0) {
        return 0;
    }
    out->nId = m_nTeacherId;
    out->nKey = m_nTeacherKey;
    m_nTeacherId = 0;
    m_nTeacherKey = 0;
    return 1;
}

int CCommunicationDevice::GetExamData(t_ExamEvent& out) {
    std::lock_guard lock(m_csLock);
    if (m_queExam.empty()) {
        return 0;
    }
    out = m_queExam.front();
    m_queExam.pop_front();
    return 1;
}

int CCommunicationDevice::RaiseEvent(unsigned int, long) {
    return 1;
}

unsigned int CCommunicationDevice::ReceiveData(void* device) {
    auto* self = static_cast<CCommunicationDevice*>(device);
    platform::RaiseToTimeCritical();
    t_KeySetEvent& student = *self->m_pStudentBuf;
    t_KeyEvent& teacher = *self->m_pTeacherBuf;
    t_ExamEvent& exam = *self->m_pExamBuf;
    teacher.nId = 0;
    teacher.nKey = 0;
    student = t_KeySetEvent{};
    exam = t_ExamEvent{};

    while (self->m_bStop.load() == 0 && self->m_pCommunication != nullptr) {
        self->m_pCommunication->ReadKeyData(&student, &teacher);
        self->m_pCommunication->ReadExamData(&exam);
        // One read brings at most one record, and it is settled in the same
        // pass: queued when its reception is on, dropped when it is off (so
        // that it never turns up once reception is switched on, and never
        // stands in the way of the teacher key of the next read).
        if (student.nId != 0) {
            if (self->m_bReceiveStudent.load() == 1) {
                try {
                    std::lock_guard lock(self->m_csLock);
                    self->m_queStudent.push_back(student);
                } catch (const std::bad_alloc&) {
                    // Out of memory: this key set is dropped, the queue stays intact.
                }
            }
            student = t_KeySetEvent{};
        }
        if (teacher.nId != 0) {
            {
                std::lock_guard lock(self->m_csLock);
                self->m_nTeacherId = teacher.nId;
                self->m_nTeacherKey = teacher.nKey;
            }
            teacher.nId = 0;
            teacher.nKey = 0;
        }
        if (exam.nId != 0) {
            if (self->m_bReceiveExam.load() == 1) {
                try {
                    std::lock_guard lock(self->m_csLock);
                    self->m_queExam.push_back(exam);
                } catch (const std::bad_alloc&) {
                    // As above, for the exam record.
                }
            }
            exam = t_ExamEvent{};
        }
    }
    self->m_bStop.store(0);
    return 0;
}
