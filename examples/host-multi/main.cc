// A host program that links the store, the resource-service codec and the
// keypad receiver, each of which pulls in further libraries of the project
// (the embedded database engine, the log writer, the file store and more).
// It runs where no store, server or receiver exists, and says what each said.
#include <keylink/CommunicationDevice.h>
#include <parcelwire/Parcelwire.h>
#include <rollbook/Rollbook.h>

#include <cstdio>

int main() {
    char bytes[2] = {};
    GetShortValue(0x1234, bytes);

    CCommunicationDevice receiver;
    int opened = receiver.InitialDevice();

    Rollbook* store = Rollbook::GetInstance();
    int init = store->Init();  // 201: no store under the current folder

    std::printf("codec %02x%02x receiver %d store %d\n", static_cast<unsigned char>(bytes[0]),
                static_cast<unsigned char>(bytes[1]), opened, init);
    return 0;
}
