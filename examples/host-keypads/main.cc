// A host that runs a vote of three keypads on the emulated receiver (the
// receiver and its USB bus in software): the same calls a host makes on a
// real receiver, with the emulated one standing in for the hardware.
#include <keylink/CommunicationDevice.h>
#include <keylink/EmulatedReceiver.h>

#include <chrono>
#include <cstdio>

int main() {
    using keylink::EmulatedReceiver;
    EmulatedReceiver receiver;  // plugged in; create it before the device object
    {
        CCommunicationDevice device;      // one per process
        device.InitialDevice();           // opens the receiver, starts the receiving thread
        if (!device.SetChannelMode(5)) {  // channel 1..28
            std::fprintf(stderr, "no receiver on channel 5\n");
            return 1;
        }
        device.ConfigDevice(1);  // optional: configuration 0x19 (1) or 0x07 (0)
        device.GetVoteData();    // student key sets are queued from now on

        // Three students answer, the teacher presses a key. On a real
        // receiver these arrive over the air.
        receiver.QueuePacket(EmulatedReceiver::StudentPacket(7, {2}));
        receiver.QueuePacket(EmulatedReceiver::StudentPacket(8, {2, 9}));
        receiver.QueuePacket(EmulatedReceiver::StudentPacket(9, {14}));
        receiver.QueuePacket(EmulatedReceiver::TeacherPacket(0x80000001, 0x000C));
        receiver.WaitIdle(std::chrono::seconds(5));

        // On a timer of the user-interface thread: take what has arrived.
        t_KeySetEvent answer;
        while (device.GetStudentData(&answer)) {
            std::printf("keypad %d:", answer.nId);
            for (int i = 0; i < 58 && answer.szKeys[i] != 0; ++i) {
                std::printf(" %d", answer.szKeys[i]);
            }
            std::printf("\n");
        }
        t_KeyEvent key;
        if (device.GetTeacherData(&key)) {
            std::printf("teacher key 0x%04x\n", static_cast<unsigned>(key.nKey) & 0xFFFF);
        }
        t_ExamEvent exam;
        while (device.GetExamData(exam)) {  // with exams on: exam.nId, byInfo1, byInfo2, abyData
            std::printf("exam record of keypad %d\n", exam.nId);
        }
        device.StopReceiveStudentData();  // the activity ends
    }                                     // the device object goes before the receiver
    return 0;
}
