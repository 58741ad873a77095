// The receiver as the device object holds it.
#pragma once

#include <keylink/CommunicationDevice.h>

class ICommunication {
  public:
    virtual ~ICommunication() = default;

    // 1 when the receiver is open afterwards.
    virtual int Open() = 0;
    virtual int Close() = 0;
    // One read of at most 100 ms, then hands out a student key set into
    // *student or else a teacher key into *teacher: 1 when one was handed out;
    // 0 with both ids set to 0 otherwise.
    virtual int ReadKeyData(t_KeySetEvent* student, t_KeyEvent* teacher) = 0;
    // Hands out an exam record received by an earlier read: 1, or 0 with the
    // id set to 0. Reads nothing.
    virtual int ReadExamData(t_ExamEvent* exam) = 0;
    virtual int IsOpen() = 0;
    virtual int ConfigDevice(int flag) = 0;
    virtual int SetChannelMode(int channel) = 0;
};

// Forwards every operation to the process's one transceiver; holds no state.
class CRfCommunication : public ICommunication {
  public:
    int Open() override;
    int Close() override;
    int ReadKeyData(t_KeySetEvent* student, t_KeyEvent* teacher) override;
    int ReadExamData(t_ExamEvent* exam) override;
    int IsOpen() override;
    int ConfigDevice(int flag) override;
    int SetChannelMode(int channel) override;
};
