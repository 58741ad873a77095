/*
 * Forwards the host-side calls to the single global transceiver, so all objects of this class
 * share one open handle and one set of record slots.
 */
#include "Communication.h"
#include "VexaTransceiver.h"

int CRfCommunication::Open() {
    if (!theTransceiver.IsOpen()) {
        theTransceiver.OpenReceiver();
    }
    return theTransceiver.IsOpen() ? 1 : 0;
}

int CRfCommunication::Close() {
    return theTransceiver.CloseDevice();
}

int CRfCommunication::ReadKeyData(t_KeySetEvent* student, t_KeyEvent* teacher) {
    theTransceiver.PollRead();
    return theTransceiver.HandOutKeyData(student, teacher);
}

// Does not poll: an exam record reaches its slot only through the read that ReadKeyData makes.
int CRfCommunication::ReadExamData(t_ExamEvent* exam) {
    return theTransceiver.HandOutExamData(exam);
}

int CRfCommunication::IsOpen() {
    return theTransceiver.IsOpen() ? 1 : 0;
}

int CRfCommunication::ConfigDevice(int flag) {
    theTransceiver.Configure(flag);
    return 1;
}

int CRfCommunication::SetChannelMode(int channel) {
    return theTransceiver.SetChannel(channel);
}
