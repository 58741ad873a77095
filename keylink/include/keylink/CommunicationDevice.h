// The keypad receiver as the host sees it.
//
// A classroom's students each hold a wireless keypad and the teacher holds one
// of his own; a radio receiver on USB collects their key presses. The host
// creates one CCommunicationDevice for the process and drives it from its
// user-interface thread:
//
//     CCommunicationDevice device;
//     device.InitialDevice();          // opens the receiver, starts the receiving thread
//     device.SetChannelMode(5);        // radio channel 1..28 (closes, reopens, sends)
//     device.GetVoteData();            // student key sets are queued from now on
//     t_KeySetEvent answer;
//     while (device.GetStudentData(&answer)) { ... }
//     t_KeyEvent key;
//     if (device.GetTeacherData(&key)) { ... }
//     device.StopReceiveStudentData(); // reception off, pending teacher key dropped
//
// The library sends the host no messages and calls no callbacks: the host
// polls. Every operation returns 1 or 0 as documented; none throws.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <keylink/keylink_export.h>

#pragma pack(push, 1)

// One student keypad's answer.
struct t_KeySetEvent {
    int32_t nId;         // the keypad's id, 1 to 65535; 0 means no record
    uint8_t szKeys[58];  // the keys pressed as values 1 to 10 or the character codes of
                         // '/', '-' and '.' (other codes pass unchanged), ended by a 0 byte
                         // when shorter than 58
};

// One key of the teacher's keypad.
struct t_KeyEvent {
    int32_t nId;   // the teacher keypad's id word: its top bit and low 16 bits; 0 means no record
    int16_t nKey;  // the key code as the receiver sent it, untranslated
};

// One exam record of a student keypad.
struct t_ExamEvent {
    int32_t nId;          // the keypad's id, 1 to 65535; 0 means no record
    uint8_t byInfo1;      // first information byte of the exam packet
    uint8_t byInfo2;      // second information byte
    uint8_t abyData[56];  // the exam packet's data bytes, unchanged
};

#pragma pack(pop)

static_assert(sizeof(t_KeySetEvent) == 62);
static_assert(offsetof(t_KeySetEvent, nId) == 0 && offsetof(t_KeySetEvent, szKeys) == 4);
static_assert(sizeof(t_KeyEvent) == 6);
static_assert(offsetof(t_KeyEvent, nId) == 0 && offsetof(t_KeyEvent, nKey) == 4);
static_assert(sizeof(t_ExamEvent) == 62);
static_assert(offsetof(t_ExamEvent, nId) == 0 && offsetof(t_ExamEvent, byInfo1) == 4 &&
              offsetof(t_ExamEvent, byInfo2) == 5 && offsetof(t_ExamEvent, abyData) == 6);

class ICommunication;

// The receiver session of the host. One object per process: the receiver is
// a process-wide device, and one device object's thread at a time reads it
// (the first to call InitialDevice; once it is destroyed, the next to call
// InitialDevice).
//
// Threads: every member but ReceiveData is called on the host's thread; the
// object runs one receiving thread of its own (at the highest priority the
// process may use) that moves records into two unbounded first-in-first-out
// queues and one pending teacher key.
class KEYLINK_EXPORT CCommunicationDevice {
  public:
    CCommunicationDevice();
    // Stops the receiving thread (returns once it has finished its current
    // pass: at most one 100-ms read) and frees the records still queued. The
    // receiver itself stays open for the next device object of the process.
    virtual ~CCommunicationDevice();

    // A device object owns its thread and queues; it cannot be copied.
    CCommunicationDevice(const CCommunicationDevice&) = delete;
    CCommunicationDevice& operator=(const CCommunicationDevice&) = delete;

    // Opens the receiver if it is not open and starts this object's receiving
    // thread, unless another device object's thread reads the receiver (one
    // reader per process: the second object then receives nothing). Always 1:
    // with no receiver plugged in the thread still runs, and the receiver is
    // opened when it is plugged in.
    int InitialDevice();
    // Sets the radio channel (1 to 28): closes and reopens the receiver, then
    // sends the channel command. 0 if the channel is out of range (nothing is
    // sent) or the receiver cannot be opened, else 1.
    int SetChannelMode(int channel);
    // Sends the configuration command (0x19 for a non-zero flag, 0x07 for 0)
    // if the receiver is open. Always 1.
    int ConfigDevice(int flag);

    // Switch the queueing of student key sets on. The seven are the same
    // call under the names of the host's activities; always 1.
    int GetVoteData();
    int GetDeviceIdNumber();
    int GetFirstResponder();
    int GetHandUpResult();
    int GetPickerAnswer();
    int GetReplyTestAnswer();
    int GetRollCall();
    // Switches the queueing of exam records on; always 1.
    int GetPaperTestAnswer();
    // Switches student key sets off (exam records stay on); always 1.
    int PauseReceiveStudentData();
    // Switches both off and drops a pending teacher key; queued records stay.
    // Always 1.
    int StopReceiveStudentData();

    // Takes the oldest queued key set: 1, or 0 (and *out untouched) when none
    // is queued or out is null.
    int GetStudentData(t_KeySetEvent* out);
    // Takes the pending teacher key (only the latest one is kept): 1, or 0
    // (and *out untouched) when none is pending or out is null. Teacher keys
    // are delivered whatever the reception switches say.
    int GetTeacherData(t_KeyEvent* out);
    // Takes the oldest queued exam record: 1, or 0 (and out untouched).
    int GetExamData(t_ExamEvent& out);

    // Does nothing; always 1.
    int RaiseEvent(unsigned int event, long data);

    // The receiving thread's procedure; `device` is the CCommunicationDevice.
    static unsigned int ReceiveData(void* device);

  private:
    bool StartThread();  // true when the thread runs

    ICommunication* m_pCommunication = nullptr;  // owned; created by the first
                                                 // InitialDevice or SetChannelMode
    std::thread m_hThread;                       // not joinable while none was started
    std::atomic<int> m_bStop{0};
    std::atomic<int> m_bReceiveStudent{0};
    std::atomic<int> m_bReceiveExam{0};
    std::deque<t_KeySetEvent> m_queStudent;        // guarded by m_csLock
    std::deque<t_ExamEvent> m_queExam;             // guarded by m_csLock
    std::unique_ptr<t_KeySetEvent> m_pStudentBuf;  // the thread's working records
    std::unique_ptr<t_KeyEvent> m_pTeacherBuf;
    std::unique_ptr<t_ExamEvent> m_pExamBuf;
    int32_t m_nTeacherId = 0;  // pending teacher key, guarded by m_csLock; 0 when none
    int16_t m_nTeacherKey = 0;
    std::mutex m_csLock;
};
