/* The component-object ABI of the Orvex malware engine: the entry points, the interface ids, the
 * result codes and the slot tables of every object the engine hands out or takes from its host.
 * Both the engine (outside/orvex) and the suite's bindings include this header; the scripted test
 * double implements the same tables.
 *
 * Every object is a pointer to a structure whose first member points to its slot table; each
 * slot takes the object as its first argument. Results are signed 32-bit codes, negative on
 * failure; AddRef and Release answer the new reference count. Slots marked reserved answer
 * ORVEX_E_NOTIMPL. Texts are NUL-terminated UTF-8. An engine instance and the objects it hands
 * out are used by one thread at a time; the loaded virus data is shared by all instances.
 *
 * Not for: the host functions the engine imports (orvex_host.h) or how the engine works inside.
 */
#ifndef ORVEX_ABI_H
#define ORVEX_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ORVEX_RESULT;

#define ORVEX_CODE(value) ((ORVEX_RESULT)(uint32_t)(value))

/* Successes. */
#define ORVEX_S_OK ORVEX_CODE(0x00000000u)
#define ORVEX_S_FALSE ORVEX_CODE(0x00000001u)          /* enumerator end, no more entries */
#define ORVEX_S_THREAT ORVEX_CODE(0x00040203u)         /* the scanned content holds a threat */
#define ORVEX_S_DATA_WARNING ORVEX_CODE(0x0004021eu)   /* loaded without some data files */
#define ORVEX_S_OPTION_WARNING ORVEX_CODE(0x00040224u) /* value out of range, option unchanged */

/* Answers of the host's notification callbacks. */
#define ORVEX_S_CONTINUE ORVEX_CODE(0x00040217u)
#define ORVEX_S_CONTINUE_AFTER_THREAT ORVEX_CODE(0x00040218u)
#define ORVEX_S_STOP ORVEX_CODE(0x00040219u)

/* Failures of a scan. */
#define ORVEX_E_ACCESS ORVEX_CODE(0x80040210u)     /* the content could not be read */
#define ORVEX_E_COMPRESSED ORVEX_CODE(0x80040211u) /* compression method not supported */
#define ORVEX_E_ENCRYPTED ORVEX_CODE(0x80040212u)
#define ORVEX_E_CORRUPT ORVEX_CODE(0x8004021au)
#define ORVEX_E_MULTI_VOLUME ORVEX_CODE(0x80040225u)
#define ORVEX_E_ZIP_BOMB ORVEX_CODE(0x80040231u)
#define ORVEX_E_SCAN_STOPPED ORVEX_CODE(0x80040226u) /* a callback answered ORVEX_S_STOP */
#define ORVEX_E_FORMAT_UNSUPPORTED ORVEX_CODE(0x8004020fu)

/* Failures of options, data and objects. */
#define ORVEX_E_OPTION_UNSUPPORTED ORVEX_CODE(0x8004020fu)
#define ORVEX_E_MAIN_DATA_MISSING ORVEX_CODE(0x80040220u)
#define ORVEX_E_DATA_FILE_MISSING ORVEX_CODE(0x8004022du)
#define ORVEX_E_DATA_CORRUPT ORVEX_CODE(0x8004022fu)
#define ORVEX_E_NOT_DISINFECTABLE ORVEX_CODE(0x80040215u)
#define ORVEX_E_SECTION_NOT_FOUND ORVEX_CODE(0x80040222u)
#define ORVEX_E_NOTIMPL ORVEX_CODE(0x80004001u)
#define ORVEX_E_NOINTERFACE ORVEX_CODE(0x80004002u)
#define ORVEX_E_UNEXPECTED ORVEX_CODE(0x8000ffffu)
#define ORVEX_E_OUTOFMEMORY ORVEX_CODE(0x8007000eu)
#define ORVEX_E_INVALIDARG ORVEX_CODE(0x80070057u)
#define ORVEX_E_BUFFER_TOO_SMALL ORVEX_CODE(0x8007007au)

/* Failures a host stream answers (the engine passes on its own code instead, see ScanStream). */
#define ORVEX_E_STREAM_READ ORVEX_CODE(0x80040229u)
#define ORVEX_E_STREAM_WRITE ORVEX_CODE(0x8004022au)
#define ORVEX_E_STREAM_SEEK ORVEX_CODE(0x8004022bu)
#define ORVEX_E_STREAM_LENGTH ORVEX_CODE(0x8004022cu)
#define ORVEX_E_STREAM_TRUNCATE ORVEX_CODE(0x80040233u)

/* Option value types of SetConfigValue and GetConfigValue. */
#define ORVEX_CONFIG_DECIMAL 3u
#define ORVEX_CONFIG_TEXT 10u

/* Virus types of result items. */
#define ORVEX_VIRUS_TYPE_VIRUS 1u
#define ORVEX_VIRUS_TYPE_UNWANTED 2u
#define ORVEX_VIRUS_TYPE_CONTROLLED_APPLICATION 7u

/* Types and states of the data-file (JDF) details items. */
#define ORVEX_JDF_TYPE_DATA 0u
#define ORVEX_JDF_TYPE_CONTAINER 3u
#define ORVEX_JDF_STATE_LOADED 0u
#define ORVEX_JDF_STATE_FAILED 1u
#define ORVEX_JDF_STATE_OUTDATED 2u
#define ORVEX_JDF_STATE_INCOMPATIBLE 3u

/* Activities reported through OkToContinue. */
#define ORVEX_ACTIVITY_READING 1u /* extent: KiB of content scanned so far in this scan */
#define ORVEX_ACTIVITY_MEMBER 2u  /* extent: archive depth of the member about to be scanned */

typedef struct OrvexGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} OrvexGuid;

#define ORVEX_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                        \
    {                                                                                              \
        a, b, c, {                                                                                 \
            d0, d1, d2, d3, d4, d5, d6, d7                                                         \
        }                                                                                          \
    }

static inline int orvex_guid_equal(const OrvexGuid* a, const OrvexGuid* b) {
    if (a == 0 || b == 0) {
        return 0;
    }
    for (int i = 0; i < 8; ++i) {
        if (a->data4[i] != b->data4[i]) {
            return 0;
        }
    }
    return a->data1 == b->data1 && a->data2 == b->data2 && a->data3 == b->data3;
}

/* Interface and class ids. */
static const OrvexGuid IID_IUnknown =
    ORVEX_GUID(0x00000000u, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
static const OrvexGuid IID_IClassFactory =
    ORVEX_GUID(0x00000001u, 0x0000, 0x0000, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
static const OrvexGuid TAVREL_CLASSID_ORVEX =
    ORVEX_GUID(0x6f72d001u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x01);
static const OrvexGuid TAVREL_IID_ORVEX4 =
    ORVEX_GUID(0x6f72d002u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x02);
static const OrvexGuid TAVREL_IID_ENUM_JDFDETAILS =
    ORVEX_GUID(0x6f72d003u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x03);
static const OrvexGuid TAVREL_IID_JDFDETAILS =
    ORVEX_GUID(0x6f72d004u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x04);
static const OrvexGuid TAVREL_IID_SKORLRESULTS =
    ORVEX_GUID(0x6f72d005u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x05);
static const OrvexGuid TAVREL_IID_SKORLRESULTS2 =
    ORVEX_GUID(0x6f72d006u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x06);
static const OrvexGuid TAVREL_IID_ENUM_SKORLRESULTS2 =
    ORVEX_GUID(0x6f72d007u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x07);
static const OrvexGuid TAVREL_IID_ORVEXSTREAM2 =
    ORVEX_GUID(0x6f72d008u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x08);
static const OrvexGuid TAVREL_IID_ENUM_ORVEXTHREAT =
    ORVEX_GUID(0x6f72d009u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x09);
static const OrvexGuid TAVREL_IID_ORVEXTHREAT =
    ORVEX_GUID(0x6f72d00au, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x0a);
static const OrvexGuid TAVREL_IID_ENUM_ORVEXTHREATCOMP =
    ORVEX_GUID(0x6f72d00bu, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x0b);
static const OrvexGuid TAVREL_IID_ORVEXTHREATCOMP =
    ORVEX_GUID(0x6f72d00cu, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x0c);
static const OrvexGuid TAVREL_IID_IDENTITY_EXT =
    ORVEX_GUID(0x6f72d00du, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x0d);
static const OrvexGuid TAVREL_IID_SKORLNOTIFY2 =
    ORVEX_GUID(0x6f72d00eu, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x0e);
static const OrvexGuid TAVREL_IID_SKORLNOTIFY3 =
    ORVEX_GUID(0x6f72d00fu, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x0f);
static const OrvexGuid TAVREL_IID_SKORLERROR =
    ORVEX_GUID(0x6f72d010u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x10);
static const OrvexGuid TAVREL_IID_SCAN_CONTEXT =
    ORVEX_GUID(0x6f72d011u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x11);
static const OrvexGuid TAVREL_IID_ORVEXPROPERTIES =
    ORVEX_GUID(0x6f72d012u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x12);
static const OrvexGuid IID_IQuorbeler =
    ORVEX_GUID(0x6f72d013u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x13);
static const OrvexGuid IID_IQuorbArchList =
    ORVEX_GUID(0x6f72d014u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x14);
static const OrvexGuid IID_IQuorbArchInfo =
    ORVEX_GUID(0x6f72d015u, 0x5a1e, 0x4c07, 0x9b, 0x31, 0x2e, 0x70, 0x8d, 0x14, 0xa0, 0x15);

typedef ORVEX_RESULT (*OrvexReservedSlot)(void* self);

/* Slots 0 to 2 of every object. */
#define ORVEX_UNKNOWN_SLOTS(Self)                                                                  \
    ORVEX_RESULT (*QueryInterface)(Self * self, const OrvexGuid* iid, void** object);              \
    uint32_t (*AddRef)(Self * self);                                                               \
    uint32_t (*Release)(Self * self)

/* Texts are read with (size of buffer, buffer, &length): length receives the size the text needs
 * with its terminator; a null buffer only asks that size; a buffer that is too small answers
 * ORVEX_E_BUFFER_TOO_SMALL and is left unchanged. length may be null. */

/* ---- Class factory (DllGetClassObject) ---- */
typedef struct OrvexClassFactory {
    const struct OrvexClassFactorySlots* slots;
} OrvexClassFactory;
struct OrvexClassFactorySlots {
    ORVEX_UNKNOWN_SLOTS(OrvexClassFactory);
    /* 3: outer must be null; iid TAVREL_IID_ORVEX4 gives an OrvexEngine. */
    ORVEX_RESULT(*CreateInstance)
    (OrvexClassFactory* self, void* outer, const OrvexGuid* iid, void** object);
    OrvexReservedSlot reserved4;
};

/* ---- Date of the loaded virus data ---- */
typedef struct OrvexDate {
    uint16_t year;
    uint16_t month;   /* 1 to 12 */
    uint16_t weekday; /* 0 Sunday to 6 Saturday */
    uint16_t day;     /* 1 to 31 */
} OrvexDate;

/* ---- Engine instance ---- */
typedef struct OrvexEngine {
    const struct OrvexEngineSlots* slots;
} OrvexEngine;
struct OrvexEngineSlots {
    /* 0: IID_IUnknown and TAVREL_IID_ORVEX4 give the engine; TAVREL_IID_SCAN_CONTEXT gives the
     * instance's OrvexScanContext. */
    ORVEX_UNKNOWN_SLOTS(OrvexEngine);
    OrvexReservedSlot reserved3;
    /* 4 */ ORVEX_RESULT (*InitialiseWithMoniker)(OrvexEngine* self, const char* moniker);
    /* 5: iid TAVREL_IID_SKORLNOTIFY2 or TAVREL_IID_SKORLNOTIFY3; the engine keeps a reference to
     * host (an OrvexNotify) until shut down or released, and passes token to every callback. */
    ORVEX_RESULT(*RegisterNotification)
    (OrvexEngine* self, const OrvexGuid* iid, void* host, void* token);
    /* 6: version = major << 16 | minor; extendedVersion may be null; enumerator (of
     * OrvexJdfDetails, iid TAVREL_IID_ENUM_JDFDETAILS) may be null. Needs loaded data. */
    ORVEX_RESULT(*GetVirusEngineVersion)
    (OrvexEngine* self, uint32_t* version, char* dataVersion, uint32_t dataVersionSize,
     OrvexDate* date, uint32_t* threatCount, uint32_t* extendedVersion,
     const OrvexGuid* enumeratorIid, void** enumerator);
    /* 7: drops the notification host and the accumulated threats; later scans fail. */
    ORVEX_RESULT (*Shutdown)(OrvexEngine* self);
    /* 8 */ ORVEX_RESULT (*SetConfigDefaults)(OrvexEngine* self);
    OrvexReservedSlot reserved9;
    OrvexReservedSlot reserved10;
    OrvexReservedSlot reserved11;
    /* 12: type ORVEX_CONFIG_DECIMAL or ORVEX_CONFIG_TEXT. Unknown names answer
     * ORVEX_E_OPTION_UNSUPPORTED; a decimal out of the option's range ORVEX_S_OPTION_WARNING. */
    ORVEX_RESULT(*SetConfigValue)
    (OrvexEngine* self, const char* name, uint32_t type, const char* value);
    /* 13: reads back the value as text (decimal options in canonical form). */
    ORVEX_RESULT(*GetConfigValue)
    (OrvexEngine* self, const char* name, uint32_t type, uint32_t size, char* buffer,
     uint32_t* length);
    OrvexReservedSlot reserved14;
    OrvexReservedSlot reserved15;
    OrvexReservedSlot reserved16;
    OrvexReservedSlot reserved17;
    OrvexReservedSlot reserved18;
    OrvexReservedSlot reserved19;
    OrvexReservedSlot reserved20;
    /* 21: iid TAVREL_IID_SKORLRESULTS2 (or TAVREL_IID_SKORLRESULTS); item from a scan of this
     * process. Writes through the scan's host stream, or into the scanned buffer, which must
     * still be alive. */
    ORVEX_RESULT (*Disinfect)(OrvexEngine* self, const OrvexGuid* iid, void* item);
    /* 22: results (iid TAVREL_IID_ENUM_SKORLRESULTS2) is set when threats were found, else null.
     * name prefixes the locations reported (usually empty). */
    ORVEX_RESULT(*ScanBuffer)
    (OrvexEngine* self, const char* name, uint32_t size, void* bytes, const OrvexGuid* resultsIid,
     void** results);
    OrvexReservedSlot reserved23;
    /* 24: streamIid TAVREL_IID_ORVEXSTREAM2; the stream is read from position 0, a short read is
     * the end of the content. A failing stream answers ORVEX_E_ACCESS. */
    ORVEX_RESULT(*ScanStream)
    (OrvexEngine* self, const char* name, const OrvexGuid* streamIid, void* stream,
     const OrvexGuid* resultsIid, void** results);
    OrvexReservedSlot reserved25;
    OrvexReservedSlot reserved26;
    OrvexReservedSlot reserved27;
    /* 28: loads the container and its data files for the whole process (format:
     * outside/orvex/README.md). */
    ORVEX_RESULT (*LoadVirusData)(OrvexEngine* self);
    OrvexReservedSlot reserved29;
    /* 30: iid TAVREL_IID_ENUM_ORVEXTHREAT; the multi-component threats accumulated since the last
     * call of slot 31 (empty unless "ThreatAccumulation" is 1). */
    ORVEX_RESULT (*GetThreats)(OrvexEngine* self, const OrvexGuid* iid, void** enumerator);
    /* 31: forgets the accumulated threats once they have been read. */
    ORVEX_RESULT (*ThreatsRead)(OrvexEngine* self);
};

/* ---- Enumerators (results, data files, threats, components) ---- */
typedef struct OrvexEnumerator {
    const struct OrvexEnumeratorSlots* slots;
} OrvexEnumerator;
struct OrvexEnumeratorSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexEnumerator);
    /* 3: fills up to count items, each with a reference the caller releases; answers ORVEX_S_OK
     * when count items came, ORVEX_S_FALSE at the end. fetched may be null when count is 1. */
    ORVEX_RESULT (*Next)(OrvexEnumerator* self, uint32_t count, void** items, uint32_t* fetched);
    OrvexReservedSlot reserved4;
    /* 5 */ ORVEX_RESULT (*Reset)(OrvexEnumerator* self);
};

/* ---- Result item (TAVREL_IID_SKORLRESULTS2, also answering TAVREL_IID_SKORLRESULTS) ---- */
typedef struct OrvexResult {
    const struct OrvexResultSlots* slots;
} OrvexResult;
struct OrvexResultSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexResult);
    /* 3 */ ORVEX_RESULT (*IsDisinfectable)(OrvexResult* self, int32_t* yes);
    /* 4 */ ORVEX_RESULT (*GetVirusType)(OrvexResult* self, uint32_t* type);
    /* 5 */ ORVEX_RESULT (*GetVirusName)(OrvexResult* self, uint32_t size, char* buffer,
                                         uint32_t* length);
    /* 6: "" for the scanned content itself; "/member" (and deeper "/member/inner") inside
     * archives, after the scan's name. */
    ORVEX_RESULT(*GetLocationInformation)
    (OrvexResult* self, uint32_t size, char* buffer, uint32_t* length);
    OrvexReservedSlot reserved7;
    OrvexReservedSlot reserved8;
    OrvexReservedSlot reserved9;
    /* 10 */ ORVEX_RESULT (*IsFullScanRequired)(OrvexResult* self, int32_t* yes);
    /* 11 */ ORVEX_RESULT (*IsSingleComponent)(OrvexResult* self, int32_t* yes);
    OrvexReservedSlot reserved12;
    /* 13: iid TAVREL_IID_IDENTITY_EXT; controlled applications (type 7) only. */
    ORVEX_RESULT (*GetIdentity)(OrvexResult* self, const OrvexGuid* iid, void** identity);
};

typedef struct OrvexIdentity {
    const struct OrvexIdentitySlots* slots;
} OrvexIdentity;
struct OrvexIdentitySlots {
    ORVEX_UNKNOWN_SLOTS(OrvexIdentity);
    OrvexReservedSlot reserved3;
    OrvexReservedSlot reserved4;
    OrvexReservedSlot reserved5;
    OrvexReservedSlot reserved6;
    /* 7: the application's long name. */
    ORVEX_RESULT (*GetName)(OrvexIdentity* self, uint32_t size, char* buffer, uint32_t* length);
    OrvexReservedSlot reserved8;
    /* 9 */ ORVEX_RESULT (*GetSubtype)(OrvexIdentity* self, uint32_t* subtype);
};

/* ---- Error item handed to OnErrorFound (TAVREL_IID_SKORLERROR) ---- */
typedef struct OrvexError {
    const struct OrvexErrorSlots* slots;
} OrvexError;
struct OrvexErrorSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexError);
    /* 3 */ ORVEX_RESULT (*GetErrorCode)(OrvexError* self, int32_t* code);
    /* 4 */ ORVEX_RESULT (*GetLocationInformation)(OrvexError* self, uint32_t size, char* buffer,
                                                   uint32_t* length);
};

/* ---- Data-file details item (TAVREL_IID_JDFDETAILS) ---- */
typedef struct OrvexJdfDetails {
    const struct OrvexJdfDetailsSlots* slots;
} OrvexJdfDetails;
struct OrvexJdfDetailsSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexJdfDetails);
    /* 3: the file's full path. */
    ORVEX_RESULT (*GetName)(OrvexJdfDetails* self, uint32_t size, char* buffer, uint32_t* length);
    /* 4 */ ORVEX_RESULT (*GetType)(OrvexJdfDetails* self, uint32_t* type);
    /* 5 */ ORVEX_RESULT (*GetState)(OrvexJdfDetails* self, uint32_t* state);
    /* 6: signatures loaded from the file (for the container: data files it lists). */
    ORVEX_RESULT (*GetData)(OrvexJdfDetails* self, uint32_t* data);
};

/* ---- Accumulated multi-component threat (TAVREL_IID_ORVEXTHREAT) ---- */
typedef struct OrvexThreat {
    const struct OrvexThreatSlots* slots;
} OrvexThreat;
struct OrvexThreatSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexThreat);
    /* 3: iid TAVREL_IID_ENUM_ORVEXTHREATCOMP. */
    ORVEX_RESULT (*GetComponents)(OrvexThreat* self, const OrvexGuid* iid, void** enumerator);
    /* 4 */ ORVEX_RESULT (*GetName)(OrvexThreat* self, uint32_t size, char* buffer,
                                    uint32_t* length);
    /* 5: the threat's virus type. */
    ORVEX_RESULT (*GetNumber)(OrvexThreat* self, uint32_t* number);
    OrvexReservedSlot reserved6;
    /* 7 */ ORVEX_RESULT (*IsDisinfectable)(OrvexThreat* self, int32_t* yes);
    /* 8 */ ORVEX_RESULT (*IsRebootRequired)(OrvexThreat* self, int32_t* yes);
    /* 9 */ ORVEX_RESULT (*IsFullScanRequired)(OrvexThreat* self, int32_t* yes);
};

typedef struct OrvexThreatComponent {
    const struct OrvexThreatComponentSlots* slots;
} OrvexThreatComponent;
struct OrvexThreatComponentSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexThreatComponent);
    /* 3: where the component was found (the location information of its result item). */
    ORVEX_RESULT(*GetLocation)
    (OrvexThreatComponent* self, uint32_t size, char* buffer, uint32_t* length);
};

/* ---- Scan context (engine QueryInterface with TAVREL_IID_SCAN_CONTEXT) ----
 * Properties apply to every later scan of the instance until PrepareProperties clears them:
 * number "Disinfect" 0 and number "ReadOnly" 1 make items not disinfectable; text
 * "Scan/Extn/Url" names the content's origin. */
typedef struct OrvexScanContext {
    const struct OrvexScanContextSlots* slots;
} OrvexScanContext;
struct OrvexScanContextSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexScanContext);
    /* 3: iid TAVREL_IID_ORVEXPROPERTIES, reserved null. */
    ORVEX_RESULT (*PrepareProperties)(OrvexScanContext* self, const OrvexGuid* iid, void* reserved);
    OrvexReservedSlot reserved4;
    /* 5 */ ORVEX_RESULT (*SetNumberProperty)(OrvexScanContext* self, const char* name,
                                              int32_t value);
    /* 6 */ ORVEX_RESULT (*SetTextProperty)(OrvexScanContext* self, const char* name,
                                            const char* value);
};

/* ---- Virus-data container (CreateQuorbeler) and its archive-type list ---- */
#define ORVEX_QUORBELER_OPTIONS_TAG 0x51425231u /* "QBR1" */

typedef struct QuorbelerOptions {
    uint32_t tag; /* ORVEX_QUORBELER_OPTIONS_TAG */
    /* Tried in order after folder + name; both null: folder + name as given. */
    const char* extensions[2];
} QuorbelerOptions;

typedef struct QuorbelerCallbacks {
    int (*open)(const char* path, int flags, ...);
    int32_t (*read)(int descriptor, void* buffer, int32_t length);
    int64_t (*lseek)(int descriptor, int32_t offset, int origin);
    int (*close)(int descriptor);
} QuorbelerCallbacks;

typedef struct Quorbeler {
    const struct QuorbelerSlots* slots;
} Quorbeler;
struct QuorbelerSlots {
    ORVEX_UNKNOWN_SLOTS(Quorbeler);
};

typedef struct QuorbArchList {
    const struct QuorbArchListSlots* slots;
} QuorbArchList;
struct QuorbArchListSlots {
    ORVEX_UNKNOWN_SLOTS(QuorbArchList);
    OrvexReservedSlot reserved3;
    OrvexReservedSlot reserved4;
    /* 5 */ ORVEX_RESULT (*GetArchiveTypeCount)(QuorbArchList* self, uint16_t* count);
    /* 6: iid IID_IQuorbArchInfo; the next entry, ORVEX_S_FALSE after the last. */
    ORVEX_RESULT (*GetNextArchiveType)(QuorbArchList* self, const OrvexGuid* iid, void** entry);
};

typedef struct QuorbArchInfo {
    const struct QuorbArchInfoSlots* slots;
} QuorbArchInfo;
struct QuorbArchInfoSlots {
    ORVEX_UNKNOWN_SLOTS(QuorbArchInfo);
    OrvexReservedSlot reserved3;
    /* 4: the engine option (at most 31 characters) that switches scanning inside this type. */
    ORVEX_RESULT (*GetOptionName)(QuorbArchInfo* self, char* buffer, uint32_t size);
};

/* ---- Host objects: implemented by the host, called by the engine ---- */

/* CIOrvexStream2: the content of one scan. Offsets travel as two 32-bit halves. */
typedef struct OrvexStream {
    const struct OrvexStreamSlots* slots;
} OrvexStream;
struct OrvexStreamSlots {
    ORVEX_UNKNOWN_SLOTS(OrvexStream);
    /* done must be 0 on entry; fewer bytes than asked means the end of the content. */
    ORVEX_RESULT (*ReadStream)(OrvexStream* self, void* buffer, uint32_t size, uint32_t* done);
    ORVEX_RESULT(*WriteStream)
    (OrvexStream* self, const void* buffer, uint32_t size, uint32_t* done);
    /* origin 0 start, 1 current, 2 end. */
    ORVEX_RESULT(*SeekStream)
    (OrvexStream* self, uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin, uint32_t* newLow,
     uint32_t* newHigh);
    ORVEX_RESULT (*GetLength)(OrvexStream* self, uint32_t* low, uint32_t* high);
    ORVEX_RESULT (*Truncate)(OrvexStream* self, uint32_t low, uint32_t high);
};

/* CIOrvexNotify: asked during scans; answers ORVEX_S_CONTINUE, ORVEX_S_CONTINUE_AFTER_THREAT or
 * ORVEX_S_STOP (which ends the scan). The last two slots exist only in hosts registered with
 * TAVREL_IID_SKORLNOTIFY3. */
typedef struct OrvexNotify {
    const struct OrvexNotifySlots* slots;
} OrvexNotify;
struct OrvexNotifySlots {
    ORVEX_UNKNOWN_SLOTS(OrvexNotify);
    /* An archive member about to be scanned. */
    ORVEX_RESULT (*OnFileFound)(OrvexNotify* self, void* token, const char* name);
    /* iid TAVREL_IID_SKORLRESULTS; result an OrvexResult. */
    ORVEX_RESULT(*OnVirusFound)
    (OrvexNotify* self, void* token, const OrvexGuid* iid, void* result);
    /* iid TAVREL_IID_SKORLERROR; error an OrvexError. */
    ORVEX_RESULT (*OnErrorFound)(OrvexNotify* self, void* token, const OrvexGuid* iid, void* error);
    ORVEX_RESULT(*OkToContinue)
    (OrvexNotify* self, void* token, uint32_t activity, uint32_t extent, const char* name);
    ORVEX_RESULT(*OnClassification)
    (OrvexNotify* self, void* token, uint32_t classification, const char* name);
    ORVEX_RESULT (*OnStreamFound)(OrvexNotify* self, void* token, const char* name);
};

/* ---- Entry points ---- */
/* clsid TAVREL_CLASSID_ORVEX, iid IID_IClassFactory. */
ORVEX_RESULT DllGetClassObject(const OrvexGuid* clsid, const OrvexGuid* iid, void** factory);
/* Opens the virus-data container folder + name (+ extension); iid IID_IQuorbeler. folder may be
 * null. The container is read through the callbacks only. */
ORVEX_RESULT CreateQuorbeler(void** container, const OrvexGuid* iid, const char* folder,
                             const char* name, const QuorbelerOptions* options,
                             const QuorbelerCallbacks* callbacks);
/* iid IID_IQuorbArchList; section "archinfo". */
ORVEX_RESULT CreateQuorbelArchList(void** list, const OrvexGuid* iid, void* container,
                                   const char* section);

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_ABI_H */
