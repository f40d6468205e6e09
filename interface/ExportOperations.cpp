#include "interface/ExportOperations.h"
#include "TolvaBadge.h"
#include "context/ReaderContext.h"
#include "framework/CustomBadgeReader.h"
#include "interface/ExportTexts.h"
#include "platform/Application.h"
#include "platform/DebugLog.h"
#include "platform/Exceptions.h"
#include "platform/StartFailure.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#if !defined(_WIN32)
#include <pthread.h>
#endif
#include <vector>

namespace tbdll {

namespace {

// major * 100 + minor * 10 + patch: 107 for 1.0.7 (one digit each for minor and patch).
static_assert(TOLVABADGE_VERSION_MINOR < 10 && TOLVABADGE_VERSION_PATCH < 10, "the version number has one digit each");
constexpr int32_t kVersion = TOLVABADGE_VERSION_NUMBER;
constexpr int32_t kOk = 0;
constexpr int32_t kError = -1;
constexpr int32_t kUnknownHandle = -2;
constexpr int32_t kTooSmall = -3;
constexpr int32_t kInvalidModel = -3;
constexpr int32_t kNotInitialized = -5;
constexpr int32_t kTrue = -1;
constexpr int32_t kFalse = 0;
constexpr UINT kCallbackMessage = 33804;

// The library's reader contexts in start order and the last handle number handed out, guarded by
// one re-entrant lock that an export holds for its whole call. The state (and with it the lock) is
// made once and never freed: an export racing TBUninitialize or TBInitialize on another thread
// finds the library not initialised (-5) or its context gone (-2), never a freed lock or table.
struct ContextTable {
    std::recursive_mutex lock;
    bool initialized = false;
    int32_t handleCounter = 0;
    std::vector<std::unique_ptr<TReaderContext>> contexts;

    TReaderContext *Find(int32_t handle) const
    {
        for (const auto &c : contexts)
            if (c->Tag == static_cast<intptr_t>(handle))
                return c.get();
        return nullptr;
    }
};

ContextTable &Table()
{
    // In the library's own storage and never destroyed: neither a static destructor at exit nor
    // a free at unload can pull the lock from under a thread still inside an export, and after
    // TBUninitialize it holds no memory of the heap.
    alignas(ContextTable) static unsigned char storage[sizeof(ContextTable)];
    static ContextTable *table = new (storage) ContextTable;
    return *table;
}

#if !defined(_WIN32)
// In a child made by fork the readers of the parent are dead: their handles are unknown, as those
// of stopped readers, and nothing of them is stopped or freed (their ports and watches are the
// parent's kernel objects, their threads are not in the child). The child has one thread: the
// table's lock and list start afresh, leaving the parent's as they were (a thread the child does
// not have may have held the lock).
void ForgetParentContexts()
{
    ContextTable &table = Table();
    new (&table.lock) std::recursive_mutex;
    new (&table.contexts) std::vector<std::unique_ptr<TReaderContext>>;
}

[[maybe_unused]] const int g_forkHandler = ::pthread_atfork(nullptr, nullptr, ForgetParentContexts);
#endif

std::atomic<bool> g_cryptDefault{false};
std::atomic<bool> g_checksumDefault{false};

std::string Text(const char *s) { return s != nullptr ? std::string(s) : std::string(); }

// Who may call an export that names a context: only the thread that started it (its reader,
// windows and timer live there), or any thread (the export only reads what the context keeps
// under its own lock, or what the reader's class answers).
enum class Caller { OwnerThread, AnyThread };

// The text a context keeps when an export is refused on another thread.
constexpr const char *kForeignThread = "Called on a thread other than the one that started the reader";

// The context-handle family: look the handle up under the lock and run op on the context. An
// exception, or a call from a thread op may not run on, becomes the context's last error and the
// code onError.
template <class Op>
int32_t WithContext(int32_t handle, Caller caller, int32_t notInitialized, int32_t unknown, int32_t onError, Op &&op)
{
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    if (!table.initialized)
        return notInitialized;
    TReaderContext *ctx = table.Find(handle);
    if (ctx == nullptr)
        return unknown;
    try {
        if (caller == Caller::OwnerThread && !ctx->OnOwnerThread())
            throw tb::Exception(kForeignThread);
        return op(*ctx);
    } catch (...) {
        ctx->SetLastError(tb::ExceptionMessage(std::current_exception()));
        return onError;
    }
}

template <class Op>
int32_t Family(int32_t handle, Op &&op, Caller caller = Caller::OwnerThread)
{
    return WithContext(handle, caller, kNotInitialized, kUnknownHandle, kError, std::forward<Op>(op));
}

template <class Op>
int32_t Getter(int32_t handle, Op &&op)
{
    return WithContext(handle, Caller::OwnerThread, kUnknownHandle, kUnknownHandle, kError, std::forward<Op>(op));
}

// The class questions: answered on any thread.
template <class Op>
int32_t Boolean(int32_t handle, Op &&op)
{
    return WithContext(handle, Caller::AnyThread, kFalse, kFalse, kFalse,
                       [&](TReaderContext &c) { return op(c) ? kTrue : kFalse; });
}

template <class Op>
int32_t TextExport(char *buffer, int32_t *size, Op &&makeText)
{
    std::string text;
    try {
        text = makeText();
    } catch (...) {
        return kError;
    }
    return CopyToBuffer(text, buffer, size);
}

// A start that failed: its reason is kept for GetLastStartError and logged; returns code.
int32_t StartFailed(int32_t code, const std::string &model, const std::string &port, const std::string &text,
                    int systemError)
{
    try {
        tb::SetStartFailure(text, systemError);
        tb::DebugLogF("start %s on '%s' failed (%d): %s", model.c_str(), port.c_str(), code, text.c_str());
    } catch (...) {
        // Out of memory for the reason: the code still tells.
    }
    return code;
}

int32_t StartContext(const char *model, const char *port, HWND window, UINT message, TCallBackProc callback,
                     int32_t userData, bool callbackMode)
{
    tb::ClearStartFailure();
    std::string modelName, portName;
    try {
        modelName = Text(model);
        portName = Text(port);
    } catch (...) {
        return kError;
    }
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    if (!table.initialized)
        return StartFailed(kNotInitialized, modelName, portName, "The library is not initialised (TBInitialize)", 0);
    try {
        // The number is consumed even if the start fails; after INT32_MAX numbering restarts at 1.
        table.handleCounter = table.handleCounter == INT32_MAX ? 1 : table.handleCounter + 1;
        auto ctx = std::make_unique<TReaderContext>(nullptr);
        ctx->Tag = table.handleCounter;
        try {
            if (callbackMode) {
                ctx->HwndHost = ctx->Wcomp->Handle();
                ctx->MsgHost = kCallbackMessage;
                ctx->aUserData = userData;
                ctx->CallBackProc = callback;
            } else {
                ctx->HwndHost = window;
                ctx->MsgHost = message;
            }
            ctx->Start(modelName, portName, g_cryptDefault.load(), g_checksumDefault.load());
        } catch (const EBadModelError &e) {
            return StartFailed(kInvalidModel, modelName, portName, e.Message(), 0);
        } catch (const tb::EOutOfResources &e) {
            // A resource every reader needs (a change watch, a descriptor) could not be had: -2
            // alone would not tell the user why, so the reason is shown as well as kept.
            tb::ShowMessageBox("TolvaDll", e.what());
            const auto error = std::current_exception();
            ctx.reset();
            return StartFailed(kUnknownHandle, modelName, portName, e.what(), tb::ExceptionSystemError(error));
        } catch (...) {
            // The context goes first: what it held (a port, a device) is free again when the
            // host reads the reason.
            const auto error = std::current_exception();
            ctx.reset();
            return StartFailed(kUnknownHandle, modelName, portName, tb::ExceptionMessage(error),
                               tb::ExceptionSystemError(error));
        }
        const auto handle = static_cast<int32_t>(ctx->Tag);
        table.contexts.push_back(std::move(ctx));
        tb::DebugLogF("start %s on '%s': handle %d", modelName.c_str(), portName.c_str(), handle);
        return handle;
    } catch (...) {
        const auto error = std::current_exception();
        return StartFailed(kError, modelName, portName, tb::ExceptionMessage(error), tb::ExceptionSystemError(error));
    }
}

// Sets a switch on the reader of every running context; -1 if one of them raised.
int32_t ApplyToReaders(void (TCustomBadgeReader::*setter)(bool), bool value)
{
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    if (!table.initialized)
        return kOk;
    try {
        for (const auto &c : table.contexts)
            (c->Reader().*setter)(value);
    } catch (...) {
        return kError;
    }
    return kOk;
}

} // namespace

int32_t Initialize()
{
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    try {
        if (table.initialized)
            Uninitialize();
        table.handleCounter = 0;
        table.initialized = true;
        return kOk;
    } catch (...) {
        return kError;
    }
}

void Uninitialize()
{
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    if (!table.initialized)
        return;
    // Destroyed in table order; each destruction deactivates its reader. The contexts leave the
    // table first, so that a host callback running during a destruction finds none of them (and
    // one started meanwhile goes in the next round). A context of another thread that still runs
    // is destroyed there, at its next message dispatch.
    while (!table.contexts.empty()) {
        auto doomed = std::move(table.contexts);
        table.contexts.clear();
        for (auto &c : doomed)
            TReaderContext::Destroy(std::move(c));
    }
    table.initialized = false;
}

void SetHandleCounter(int32_t value)
{
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    table.handleCounter = value;
}

int32_t GetVersion() { return kVersion; }

int32_t ModelsSupported(char *buffer, int32_t *size)
{
    return TextExport(buffer, size, [] { return ModelsSupportedText(); });
}

int32_t PortsAvailable(char *buffer, int32_t *size)
{
    return TextExport(buffer, size, [] { return PortsAvailableText(); });
}

int32_t USBCOMPort(char *buffer, int32_t *size)
{
    return TextExport(buffer, size, [] { return USBCOMPortText(); });
}

int32_t Start(const char *model, const char *port, HWND window, UINT message)
{
    return StartContext(model, port, window, message, nullptr, 0, false);
}

int32_t StartCallBack(const char *model, const char *port, TCallBackProc callback, int32_t userData)
{
    return StartContext(model, port, nullptr, 0, callback, userData, true);
}

int32_t Stop(int32_t handle)
{
    ContextTable &table = Table();
    std::lock_guard lock(table.lock);
    if (!table.initialized)
        return kNotInitialized;
    auto it = std::find_if(table.contexts.begin(), table.contexts.end(),
                           [&](const auto &c) { return c->Tag == static_cast<intptr_t>(handle); });
    if (it == table.contexts.end())
        return kUnknownHandle;
    // A reader is stopped on its own thread, or by anyone once that thread has ended.
    if (!(*it)->OnOwnerThread() && !(*it)->OwnerThreadEnded()) {
        (*it)->SetLastError(kForeignThread);
        return kError;
    }
    // Out of the table while it stops: stopping may dispatch a message whose handler (a host
    // callback) stops the same handle again, which then finds nothing instead of a context that
    // is being destroyed under this call.
    const auto index = it - table.contexts.begin();
    std::unique_ptr<TReaderContext> ctx = std::move(*it);
    table.contexts.erase(it);
    try {
        ctx->Stop();
    } catch (...) {
        // A failed stop leaves the context where it was.
        const auto at = std::min<std::ptrdiff_t>(index, static_cast<std::ptrdiff_t>(table.contexts.size()));
        table.contexts.insert(table.contexts.begin() + at, std::move(ctx));
        return kError;
    }
    ctx.reset();
    return kOk;
}

int32_t GetAllStatus(int32_t handle, int32_t *cardStatus, int32_t *readOk, char *buffer, int32_t *size)
{
    return Family(handle, [&](TReaderContext &c) {
        if (cardStatus == nullptr || readOk == nullptr || size == nullptr)
            return kError;
        *cardStatus = c.Reader().Status() == sdAttivo ? c.TesStatus() : 0;
        *readOk = c.LettaBene() ? 1 : 0;
        return CopyToBuffer(c.TesseraLetta(), buffer, size);
    });
}

int32_t GetCurrentOperation(int32_t handle)
{
    return Family(handle, [](TReaderContext &c) { return c.Reader().CurrentOperation(); });
}

int32_t GetCardStatus(int32_t handle)
{
    return Family(handle, [](TReaderContext &c) { return c.Reader().Status() == sdAttivo ? c.TesStatus() : 0; });
}

int32_t IsWriter(int32_t handle)
{
    return Boolean(handle, [](TReaderContext &c) { return c.Reader().Family().Writer; });
}

int32_t IsCoercitivitySupported(int32_t handle, int32_t coercitivity)
{
    if (coercitivity != loco && coercitivity != hico)
        return kFalse;
    return Boolean(handle,
                   [&](TReaderContext &c) { return c.Reader().Family().CoercitivitySupported(static_cast<TCoercitivity>(coercitivity)); });
}

int32_t IsTrackSupported(int32_t handle, int32_t track)
{
    return Boolean(handle, [&](TReaderContext &c) { return c.Reader().Family().TrackSupported(track); });
}

int32_t GetWorkingTrack(int32_t handle)
{
    return Getter(handle, [](TReaderContext &c) { return c.Reader().Track(); });
}

int32_t GetWorkingCoercitivity(int32_t handle)
{
    return Getter(handle, [](TReaderContext &c) { return static_cast<int32_t>(c.Reader().Coercitivity()); });
}

int32_t GetWriteTimeout(int32_t handle)
{
    return Getter(handle, [](TReaderContext &c) { return c.Reader().TimeoutWrite(); });
}

int32_t SetTrack(int32_t handle, int32_t track)
{
    return Family(handle, [&](TReaderContext &c) {
        c.Reader().SetTrack(track);
        return kOk;
    });
}

int32_t SetCoercitivity(int32_t handle, int32_t coercitivity)
{
    return Family(handle, [&](TReaderContext &c) {
        // The low 8 bits travel as the coercivity; values other than 0 and 1 reach the reader,
        // whose class decides (an unsupported value is ignored).
        c.Reader().SetCoercitivity(static_cast<TCoercitivity>(coercitivity & 0xFF));
        return kOk;
    });
}

int32_t SetWriteTimeout(int32_t handle, int32_t timeout)
{
    return Family(handle, [&](TReaderContext &c) {
        c.Reader().SetTimeoutWrite(timeout);
        return kOk;
    });
}

int32_t WriteCard(int32_t handle, const char *data)
{
    return Family(handle, [&](TReaderContext &c) {
        if (data == nullptr)
            throw tb::Exception("No card data");
        c.Reader().WriteCard(data);
        return kOk;
    });
}

// The device operations go to the protocol of an active reader; without one they do nothing.

int32_t EjectFront(int32_t handle)
{
    return Family(handle, [](TReaderContext &c) {
        if (TBadgeProtocol *protocol = c.Reader().Protocol())
            protocol->EjectTessera();
        return kOk;
    });
}

int32_t EjectBack(int32_t handle)
{
    return Family(handle, [](TReaderContext &c) {
        if (TBadgeProtocol *protocol = c.Reader().Protocol())
            protocol->EjectBack();
        return kOk;
    });
}

int32_t StopWriteOperation(int32_t handle)
{
    return Family(handle, [](TReaderContext &c) {
        c.Reader().ResetOperation();
        return kOk;
    });
}

int32_t SetCheckCrc(int32_t flag)
{
    g_checksumDefault = flag != 0;
    return ApplyToReaders(&TCustomBadgeReader::SetCheckCRCTes, flag != 0);
}

int32_t GetCheckCrc() { return g_checksumDefault.load() ? kTrue : kFalse; }

int32_t SetTvCrypt(int32_t flag)
{
    g_cryptDefault = flag != 0;
    return ApplyToReaders(&TCustomBadgeReader::SetCrypt, flag != 0);
}

int32_t GetTvCrypt() { return g_cryptDefault.load() ? kTrue : kFalse; }

int32_t GetLastCardData(int32_t handle, char *buffer, int32_t *size)
{
    return Family(
        handle, [&](TReaderContext &c) { return CopyToBuffer(c.TesseraLetta(), buffer, size); }, Caller::AnyThread);
}

int32_t GetLastError(int32_t handle, char *buffer, int32_t *size)
{
    return Family(
        handle, [&](TReaderContext &c) { return CopyToBuffer(c.LastError(), buffer, size); }, Caller::AnyThread);
}

} // namespace tbdll
