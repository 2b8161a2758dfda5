// Decoding and encoding through the Windows Imaging Component. The
// resampling stays ours (resample.h); WIC only turns bytes into pixels and
// pixels into a JPEG.
#include "image/codec.h"

#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <wincodec.h>

#include <utility>

#include "platform/win32_dll.h"

namespace tovik::image::codec {
namespace {

// A COM pointer released when the holder goes.
template <class T>
class Com {
public:
    // Starts empty, and with the copy operations deleted there is no implicit move either, so one
    // holder owns exactly one reference for its whole life.
    Com() = default;
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p_ != nullptr) p_->Release();
    }
    // Hands out the address of the raw pointer for a COM call to fill. It does not release what is
    // already held, so pass only an empty holder; the code below uses a fresh one for each object.
    T** out() { return &p_; }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_ = nullptr;
};

// The cast to unsigned long makes a failure code, which is negative as an HRESULT, print as eight
// hex digits: E_FAIL gives 0x80004005.
std::string hresult_text(HRESULT hr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(hr));
    return buf;
}

// The few COM calls made here, from ole32 loaded when the first picture
// is worked on (see platform/win32_dll.h); null when it cannot be.
struct Ole {
    // decltype takes only the function's type and never evaluates the address, so these members
    // cause no link-time import of ole32.
    decltype(&::CoInitializeEx) initialize = nullptr;
    decltype(&::CoUninitialize) uninitialize = nullptr;
    decltype(&::CoCreateInstance) create_instance = nullptr;
    decltype(&::CreateStreamOnHGlobal) memory_stream = nullptr;
    decltype(&::GetHGlobalFromStream) stream_memory = nullptr;
};

// The function-local static makes the load run once, even when several threads arrive together. A
// failed load is kept as well: later calls return null without another try.
const Ole* ole() {
    static const Ole api = [] {
        namespace win32 = platform::win32;
        Ole a;
        const HMODULE m = win32::load_system_dll(L"ole32.dll").module;
        // All or nothing: one missing export clears the whole table. That is why testing
        // `initialize` alone is enough at the end, and why callers that got a non-null pointer may
        // use every member.
        if (!win32::bind(m, a.initialize, "CoInitializeEx") || !win32::bind(m, a.uninitialize, "CoUninitialize") ||
            !win32::bind(m, a.create_instance, "CoCreateInstance") ||
            !win32::bind(m, a.memory_stream, "CreateStreamOnHGlobal") ||
            !win32::bind(m, a.stream_memory, "GetHGlobalFromStream"))
            a = {};
        return a;
    }();
    return api.initialize != nullptr ? &api : nullptr;
}

// COM on this thread, for the length of one call (a thread that already
// has it keeps its own model). Without ole32 there is none, and the
// factory below says so.
class ComScope {
public:
    // S_FALSE, given when the thread already has COM in the same model, counts as success and must
    // be balanced by an uninitialize. A thread set up in another model returns a failure code; COM
    // still works there, but the destructor must leave it alone.
    ComScope() : hr_(ole() != nullptr ? ole()->initialize(nullptr, COINIT_MULTITHREADED) : E_FAIL) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) ole()->uninitialize();
    }

private:
    HRESULT hr_;
};

// Needs a ComScope alive on the calling thread. A missing ole32 is reported as an HRESULT too, so
// callers have a single failure path and the message shows 0x8007007E.
HRESULT make_factory(Com<IWICImagingFactory>& factory) {
    if (ole() == nullptr) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    return ole()->create_instance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  reinterpret_cast<void**>(factory.out()));
}

Result<DecodedPicture> decode_with(std::span<const std::uint8_t> bytes, const GUID& container, const char* name) {
    // Declared before every Com holder. Locals are destroyed in reverse order, so all the
    // interfaces are released before COM is shut down on this thread.
    ComScope com;
    Com<IWICImagingFactory> factory;
    if (HRESULT hr = make_factory(factory); FAILED(hr))
        return decode_error(std::string("cannot set up the Windows Imaging Component (") + hresult_text(hr) + ")");
    Com<IWICStream> stream;
    HRESULT hr = factory->CreateStream(stream.out());
    // The stream reads the caller's memory in place and makes no copy. `bytes` therefore has to
    // stay valid until the pixels are copied out, which happens before this function returns. The
    // const_cast only satisfies the signature; decoding does not write.
    if (SUCCEEDED(hr))
        hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    if (FAILED(hr)) return decode_error("cannot read the picture's bytes (" + hresult_text(hr) + ")");
    Com<IWICBitmapDecoder> decoder;
    hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.out());
    if (FAILED(hr)) return decode_error(std::string("no ") + name + " decoder could read the picture (" + hresult_text(hr) + ")");
    GUID found{};
    // WIC chooses the decoder from the content, not from what the caller expected. Without this
    // test, a different kind of picture would be decoded under the wrong name.
    if (FAILED(decoder->GetContainerFormat(&found)) || found != container)
        return decode_error(std::string("the picture is not a ") + name);
    Com<IWICBitmapFrameDecode> frame;
    // Only frame 0 is read, so an animated picture yields its first frame.
    hr = decoder->GetFrame(0, frame.out());
    if (FAILED(hr)) return decode_error("the picture has no frame (" + hresult_text(hr) + ")");
    UINT width = 0, height = 0;
    if (FAILED(frame->GetSize(&width, &height))) return decode_error("the picture's size cannot be read");
    // Has to come before the sides are cast to int and before the Picture is allocated, since both
    // numbers come straight from the input.
    if (auto ok = check_pixel_limit(width, height); !ok) return make_error(ok.error());

    WICPixelFormatGUID source{};
    frame->GetPixelFormat(&source);
    // Grey sources of every depth listed here go to one 8-bit channel; anything else, palettes
    // included, is treated as colour.
    const bool grey = source == GUID_WICPixelFormat8bppGray || source == GUID_WICPixelFormatBlackWhite ||
                      source == GUID_WICPixelFormat2bppGray || source == GUID_WICPixelFormat4bppGray ||
                      source == GUID_WICPixelFormat16bppGray;
    const Size declared{static_cast<int>(width), static_cast<int>(height)};
    // Sets up `converter` to turn the frame into format `to`. No pixels are converted yet: WIC
    // does that work when CopyPixels asks for them. Each call needs its own empty holder, which is
    // why the two uses below declare separate ones.
    auto convert = [&](const WICPixelFormatGUID& to, Com<IWICFormatConverter>& converter) {
        HRESULT r = factory->CreateFormatConverter(converter.out());
        // A converter that cannot tell is simply tried.
        BOOL possible = TRUE;
        // CanConvert can succeed as a call and still answer no, so the answer is turned into a
        // failure code here and callers test only the HRESULT.
        if (SUCCEEDED(r) && SUCCEEDED(converter->CanConvert(source, to, &possible)) && !possible)
            r = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        if (SUCCEEDED(r))
            r = converter->Initialize(frame.get(), to, WICBitmapDitherTypeNone, nullptr, 0.0, WICBitmapPaletteTypeCustom);
        return r;
    };
    // Straight to what the resampler takes: 8-bit grey or RGB.
    {
        const int channels = grey ? 1 : 3;
        Com<IWICFormatConverter> converter;
        hr = convert(grey ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppRGB, converter);
        if (SUCCEEDED(hr)) {
            Picture picture(declared.width, declared.height, channels);
            // Rows are packed without padding: a 1000 pixel wide RGB picture has a stride of 3000
            // bytes.
            const UINT stride = width * static_cast<UINT>(channels);
            hr = converter->CopyPixels(nullptr, stride, static_cast<UINT>(picture.pixels.size()), picture.pixels.data());
            // The conversion was accepted, so a failure at this point comes from reading the
            // pixels. It ends the decode; the BGRA route below is only for a conversion that could
            // not be set up.
            if (FAILED(hr)) return decode_error("the picture's data is damaged (" + hresult_text(hr) + ")");
            return DecodedPicture{std::move(picture), declared};
        }
    }
    // Not every component has every direct conversion (16-bit channels,
    // for one): through 8-bit BGRA, which every source converts to, with
    // the alpha channel dropped here.
    Com<IWICFormatConverter> converter;
    hr = convert(GUID_WICPixelFormat32bppBGRA, converter);
    if (FAILED(hr)) return decode_error("cannot convert the picture's pixels (" + hresult_text(hr) + ")");
    // This route gives three channels even for a grey source, which then has equal red, green and
    // blue.
    Picture picture(declared.width, declared.height, 3);
    // One row of BGRA is held at a time, so the four-channel form of the whole picture never sits
    // in memory beside the result.
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
    for (UINT y = 0; y < height; ++y) {
        const WICRect line{0, static_cast<INT>(y), static_cast<INT>(width), 1};
        hr = converter->CopyPixels(&line, width * 4, static_cast<UINT>(row.size()), row.data());
        if (FAILED(hr)) return decode_error("the picture's data is damaged (" + hresult_text(hr) + ")");
        std::uint8_t* out = picture.row(static_cast<int>(y));
        for (UINT x = 0; x < width; ++x) {
            // BGRA to RGB: the bytes 10, 20, 30, 255 become 30, 20, 10.
            out[x * 3] = row[x * 4 + 2];
            out[x * 3 + 1] = row[x * 4 + 1];
            out[x * 3 + 2] = row[x * 4];
        }
    }
    return DecodedPicture{std::move(picture), declared};
}

}  // namespace

// WIC decodes at full size: `fit_box` is a permission to shrink, not a duty.
Result<DecodedPicture> decode_jpeg(std::span<const std::uint8_t> bytes, int, int) {
    return decode_with(bytes, GUID_ContainerFormatJpeg, "JPEG");
}

Result<DecodedPicture> decode_png(std::span<const std::uint8_t> bytes) {
    return decode_with(bytes, GUID_ContainerFormatPng, "PNG");
}

// Not every Windows installation has a WebP codec for WIC. Without one, creating the decoder fails
// and the caller gets the "no WebP decoder" error.
Result<DecodedPicture> decode_webp(std::span<const std::uint8_t> bytes) {
    return decode_with(bytes, GUID_ContainerFormatWebp, "WebP");
}

// Expects one or three channels, a quality of 1 to 100 and a buffer that matches the size. None of
// this is checked here; encode_jpeg in compress.cpp does so before calling.
Result<std::vector<std::uint8_t>> encode_jpeg_pixels(const Picture& picture, int quality) {
    ComScope com;
    Com<IWICImagingFactory> factory;
    if (HRESULT hr = make_factory(factory); FAILED(hr))
        return make_error("cannot set up the Windows Imaging Component (" + hresult_text(hr) + ")");
    Com<IStream> stream;
    // TRUE makes the stream own its memory block and free it on release. The block is therefore
    // never freed by hand, and its bytes must be copied out while `stream` is alive. ole() cannot
    // be null here, because make_factory has succeeded.
    HRESULT hr = ole()->memory_stream(nullptr, TRUE, stream.out());
    if (FAILED(hr)) return make_error("no memory stream (" + hresult_text(hr) + ")");
    Com<IWICBitmapEncoder> encoder;
    hr = factory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.out());
    if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
    if (FAILED(hr)) return make_error("no JPEG encoder (" + hresult_text(hr) + ")");
    Com<IWICBitmapFrameEncode> frame;
    Com<IPropertyBag2> options;
    hr = encoder->CreateNewFrame(frame.out(), options.out());
    if (FAILED(hr)) return make_error("cannot start the JPEG frame (" + hresult_text(hr) + ")");
    // The option bag must be filled before the frame's Initialize, which is where the encoder
    // reads it.
    if (options) {
        PROPBAG2 option{};
        option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
        VARIANT value{};  // VT_EMPTY, as VariantInit leaves it
        value.vt = VT_R4;
        // WIC wants the quality as a float from 0 to 1, so 85 becomes 0.85. A VT_R4 value owns no
        // memory and needs no clearing.
        value.fltVal = static_cast<float>(quality) / 100.0f;
        options->Write(1, &option, &value);
    }
    hr = frame->Initialize(options.get());
    if (SUCCEEDED(hr)) hr = frame->SetSize(static_cast<UINT>(picture.width), static_cast<UINT>(picture.height));
    // Not const, and passed by address, because SetPixelFormat may write back the nearest format
    // the encoder supports.
    WICPixelFormatGUID format = picture.channels == 1 ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
    if (FAILED(hr)) return make_error("the JPEG encoder refuses the picture (" + hresult_text(hr) + ")");
    const bool grey = picture.channels == 1;
    if (grey != (format == GUID_WICPixelFormat8bppGray)) return make_error("the JPEG encoder changed the pixel format");

    // WIC's colour JPEGs take blue, green, red: one row at a time is turned.
    const UINT stride = static_cast<UINT>(picture.width * picture.channels);
    std::vector<std::uint8_t> row(stride);
    // A failed write ends the loop through `hr`. The same variable then skips both commits, so all
    // these failures meet in one error return.
    for (int y = 0; y < picture.height && SUCCEEDED(hr); ++y) {
        const std::uint8_t* src = picture.row(y);
        if (grey) {
            std::copy(src, src + stride, row.begin());
        } else {
            for (int x = 0; x < picture.width; ++x) {
                row[x * 3] = src[x * 3 + 2];
                row[x * 3 + 1] = src[x * 3 + 1];
                row[x * 3 + 2] = src[x * 3];
            }
        }
        hr = frame->WritePixels(1, stride, stride, row.data());
    }
    // The order is fixed: the frame is committed first, then the encoder, which finishes the file
    // in the stream.
    if (SUCCEEDED(hr)) hr = frame->Commit();
    if (SUCCEEDED(hr)) hr = encoder->Commit();
    if (FAILED(hr)) return make_error("the JPEG could not be written (" + hresult_text(hr) + ")");

    ULARGE_INTEGER end{};
    LARGE_INTEGER zero{};
    // Moving by zero from the current position just reports that position. The length is taken
    // from it because the memory block can be larger than what was written.
    if (FAILED(stream->Seek(zero, STREAM_SEEK_CUR, &end))) return make_error("the JPEG's size cannot be read");
    HGLOBAL memory = nullptr;
    if (FAILED(ole()->stream_memory(stream.get(), &memory))) return make_error("the JPEG's bytes cannot be read");
    const auto* p = static_cast<const std::uint8_t*>(::GlobalLock(memory));
    if (p == nullptr) return make_error("the JPEG's bytes cannot be read");
    // The copy must be made before the unlock, as `p` is only valid while the block is locked.
    std::vector<std::uint8_t> out(p, p + end.QuadPart);
    ::GlobalUnlock(memory);
    return out;
}

}  // namespace tovik::image::codec
