/*
 * Builds the channel at 9600 bit/s 8N1, with adapter search on only for TPortSearch::UsbAdapter.
 */
#include "transport/DeviceChannel.h"

std::unique_ptr<TComm32> NewDeviceChannel(HWND owner, TPortSearch search)
{
    auto channel = std::make_unique<TComm32>(owner);
    channel->SetBaudRate(cbr9600);
    channel->SetParity(paNone);
    channel->SetDatabits(da8);
    channel->SetStopbits(sb1_0);
    channel->SetSearchAdapter(search == TPortSearch::UsbAdapter);
    return channel;
}
