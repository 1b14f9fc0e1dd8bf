// The functions of the tq37 library, for every platform: TQ37.DLL on Windows
// (stdcall, undecorated names; the convention is ignored where it does not
// exist) and libtq37.so.1 elsewhere. The binding loads the file itself, from
// the places Loader lists, so that a missing library is a Tq37Exception that
// says where it was looked for, and not the runtime's DllNotFoundException.
using System;
using System.Collections.Generic;
using System.IO;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

[assembly: AssemblyTitle("Tq37")]
[assembly: AssemblyDescription("C# binding of the tq37 device-communication library")]
[assembly: AssemblyVersion("1.0.0.1")]
[assembly: AssemblyFileVersion("1.0.0.1")]

namespace Tq37
{
    /// <summary>
    /// The library's functions as they are, for what <see cref="Device"/> does not wrap.
    /// Each checks its buffers before the library sees them: a null or too short array
    /// throws <see cref="ArgumentNullException"/> or <see cref="ArgumentException"/>
    /// (the library itself writes as many bytes as tq37.h states, whatever it is given).
    /// Nothing else is checked: ports and addresses go to the library as they are, and
    /// results are the RC_ codes of tq37.h. A library that cannot be loaded throws
    /// <see cref="LibraryException"/>.
    /// </summary>
    public static class Native
    {
        /// <summary>TQ37_DEVICE_MAX: the most bytes of a device's text.</summary>
        public const int DeviceMax = 1023;

        static Functions F { get { return Loader.Functions; } }

        static byte[] Buffer(byte[] buffer, int size, string name)
        {
            if (buffer == null)
                throw new ArgumentNullException(name);
            if (buffer.Length < size)
                throw new ArgumentException("this function uses " + size + " bytes; the array holds "
                    + buffer.Length, name);
            return buffer;
        }

        // ---- Checks and the record value
        /// <summary>KX_CheckSelf: the device confirms its address.</summary>
        public static int KX_CheckSelf(int port, int address) { return F.KX_CheckSelf(port, address); }
        /// <summary>OnlineCheckFPC: a device answers.</summary>
        public static int OnlineCheckFPC(int port, int address) { return F.OnlineCheckFPC(port, address); }
        /// <summary>KX_GetRecord: the 16-bit record value, or -1.</summary>
        public static int KX_GetRecord(int port, int address) { return F.KX_GetRecord(port, address); }

        // ---- One-byte settings
        /// <summary>SetChlFPC: the channel.</summary>
        public static int SetChlFPC(int port, int address, int value) { return F.SetChlFPC(port, address, value); }
        /// <summary>ReadChlFPC: the channel.</summary>
        public static int ReadChlFPC(int port, int address, out byte value) { return F.ReadChlFPC(port, address, out value); }
        /// <summary>SetResFPC: the Res setting.</summary>
        public static int SetResFPC(int port, int address, int value) { return F.SetResFPC(port, address, value); }
        /// <summary>ReadResFPC: the Res setting.</summary>
        public static int ReadResFPC(int port, int address, out byte value) { return F.ReadResFPC(port, address, out value); }
        /// <summary>SetBuzzerFPC: the buzzer.</summary>
        public static int SetBuzzerFPC(int port, int address, int value) { return F.SetBuzzerFPC(port, address, value); }
        /// <summary>ReadBuzzerFPC: the buzzer.</summary>
        public static int ReadBuzzerFPC(int port, int address, out byte value) { return F.ReadBuzzerFPC(port, address, out value); }
        /// <summary>SetRelayOnTimeFPC: the relay on-time.</summary>
        public static int SetRelayOnTimeFPC(int port, int address, int value) { return F.SetRelayOnTimeFPC(port, address, value); }
        /// <summary>ReadRelayOnTimeFPC: the relay on-time.</summary>
        public static int ReadRelayOnTimeFPC(int port, int address, out byte value) { return F.ReadRelayOnTimeFPC(port, address, out value); }
        /// <summary>SetModeRstFPC: the ModeRst setting.</summary>
        public static int SetModeRstFPC(int port, int address, int value) { return F.SetModeRstFPC(port, address, value); }
        /// <summary>ReadModeRstFPC: the ModeRst setting.</summary>
        public static int ReadModeRstFPC(int port, int address, out byte value) { return F.ReadModeRstFPC(port, address, out value); }

        // ---- Device number
        /// <summary>SetMacFPC: the device number, 0 to 65535.</summary>
        public static int SetMacFPC(int port, int address, int number) { return F.SetMacFPC(port, address, number); }
        /// <summary>ReadMacFPC: number receives 2 bytes, high first.</summary>
        public static int ReadMacFPC(int port, byte[] number) { return F.ReadMacFPC(port, Buffer(number, 2, nameof(number))); }
        /// <summary>KX_SetNumber: the device number, 1 to 32.</summary>
        public static int KX_SetNumber(int port, int address, int number) { return F.KX_SetNumber(port, address, number); }

        // ---- Hexadecimal-text values: 12 characters (40 for the network block); the
        // setters convert their text in place
        /// <summary>SetTimeFPC: text12 is converted in place.</summary>
        public static int SetTimeFPC(int port, int address, byte[] text12) { return F.SetTimeFPC(port, address, Buffer(text12, 12, nameof(text12))); }
        /// <summary>ReadTimeFPC: text12 receives 12 characters.</summary>
        public static int ReadTimeFPC(int port, int address, byte[] text12) { return F.ReadTimeFPC(port, address, Buffer(text12, 12, nameof(text12))); }
        /// <summary>SetTcpPrmFPC: text40 is converted in place.</summary>
        public static int SetTcpPrmFPC(int port, int address, byte[] text40) { return F.SetTcpPrmFPC(port, address, Buffer(text40, 40, nameof(text40))); }
        /// <summary>ReadTcpPrmFPC: text40 receives 40 characters.</summary>
        public static int ReadTcpPrmFPC(int port, int address, byte[] text40) { return F.ReadTcpPrmFPC(port, address, Buffer(text40, 40, nameof(text40))); }
        /// <summary>SetEthMacFPC: text12 is converted in place.</summary>
        public static int SetEthMacFPC(int port, int address, byte[] text12) { return F.SetEthMacFPC(port, address, Buffer(text12, 12, nameof(text12))); }
        /// <summary>ReadEthMacFPC: text12 receives 12 characters.</summary>
        public static int ReadEthMacFPC(int port, int address, byte[] text12) { return F.ReadEthMacFPC(port, address, Buffer(text12, 12, nameof(text12))); }

        // ---- Records and clearing
        /// <summary>ReadDataFPC: records needs 1017 bytes (a count and 127 records of 8 characters).</summary>
        public static int ReadDataFPC(int port, int address, int unused, byte[] records) { return F.ReadDataFPC(port, address, unused, Buffer(records, 1017, nameof(records))); }
        /// <summary>KX_ClearData: the older clear.</summary>
        public static int KX_ClearData(int port, int address) { return F.KX_ClearData(port, address); }
        /// <summary>ClearDataFPC: echo receives the device's echo byte.</summary>
        public static int ClearDataFPC(int port, int address, out byte echo) { return F.ClearDataFPC(port, address, out echo); }

        // ---- DES
        /// <summary>DesCode: input 16 characters, output 17 bytes (16 characters and a zero).</summary>
        public static int DesCode(int mode, byte[] input, byte[] output) { return F.DesCode(mode, Buffer(input, 16, nameof(input)), Buffer(output, 17, nameof(output))); }

        // ---- Host hooks
        /// <summary>KX_DebugStart: path is a zero-terminated 8-bit path. Returns 1 when the file was created.</summary>
        public static byte KX_DebugStart(byte[] path)
        {
            if (path == null)
                throw new ArgumentNullException(nameof(path));
            if (Array.IndexOf(path, (byte)0) < 0)
                throw new ArgumentException("the path ends with a zero byte", nameof(path));
            return F.KX_DebugStart(path);
        }
        /// <summary>KX_DebugEnd: closes the trace file.</summary>
        public static int KX_DebugEnd() { return F.KX_DebugEnd(); }
        /// <summary>KX_SetParentHandle: stores a window handle and returns it.</summary>
        public static IntPtr KX_SetParentHandle(IntPtr handle) { return F.KX_SetParentHandle(handle); }
        /// <summary>KX_StopReadData: records a stop request.</summary>
        public static void KX_StopReadData() { F.KX_StopReadData(); }

        // ---- The extensions
        /// <summary>TQ37_SetPortDevice: the device of COM&lt;port &amp; 0xFF&gt; (UTF-8 text, at most
        /// 1023 bytes), null for the environment's and the default.</summary>
        public static int TQ37_SetPortDevice(int port, string device)
        {
            byte[] text = null;
            if (device != null)
            {
                if (device.IndexOf('\0') >= 0)
                    throw new ArgumentException("a device's text holds no zero character", nameof(device));
                text = Encoding.UTF8.GetBytes(device + "\0");
            }
            return F.TQ37_SetPortDevice(port, text);
        }
        /// <summary>TQ37_SetPortTimeout: 1 to 60000 milliseconds, 0 for the default.</summary>
        public static int TQ37_SetPortTimeout(int port, int milliseconds) { return F.TQ37_SetPortTimeout(port, milliseconds); }
        /// <summary>TQ37_SetPortKeep: a device server's connection kept open between calls, 1 to
        /// 3600 idle seconds; 0 for one connection per call.</summary>
        public static int TQ37_SetPortKeep(int port, int seconds) { return F.TQ37_SetPortKeep(port, seconds); }
        /// <summary>TQ37_LastCall: this thread's record of its last command call; set
        /// record.Size to Marshal.SizeOf(typeof(CallRecordStructure)) first.</summary>
        public static int TQ37_LastCall(ref CallRecordStructure record) { return F.TQ37_LastCall(ref record); }
        /// <summary>TQ37_Version: the library's version, "1.0.0.1".</summary>
        public static string TQ37_Version() { return Marshal.PtrToStringAnsi(F.TQ37_Version()); }

        /// <summary>The file the library was loaded from (loading it if need be).</summary>
        public static string LibraryPath { get { return Loader.Load().Path; } }
    }

    /// <summary>TQ37_CALL_RECORD of tq37.h, field for field: its layout is the library's.</summary>
    [StructLayout(LayoutKind.Sequential)]
    public struct CallRecordStructure
    {
        /// <summary>set by the caller to the structure's size</summary>
        public uint Size;
        /// <summary>what the export returned</summary>
        public int Result;
        /// <summary>the port argument as given</summary>
        public int Port;
        /// <summary>the request address, 0 to 65535</summary>
        public uint Address;
        /// <summary>the command code of the request</summary>
        public uint Command;
        /// <summary>the time-out that applied, in milliseconds; 0 when none could be read</summary>
        public uint TimeoutMs;
        /// <summary>the call's time in microseconds, the wait for the port included</summary>
        public uint DurationUs;
        /// <summary>TQ37_FAULT_NONE (0) or what went wrong (tq37.h)</summary>
        public uint Fault;
        /// <summary>errno or GetLastError() of a failed system call, else 0</summary>
        public int OsError;
        /// <summary>bytes in Request</summary>
        public uint RequestLength;
        /// <summary>bytes in Reply</summary>
        public uint ReplyLength;
        /// <summary>the step that failed, zero-terminated</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)] public byte[] Step;
        /// <summary>the system call that failed, zero-terminated</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 24)] public byte[] OsCall;
        /// <summary>why, in English, zero-terminated</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 128)] public byte[] ErrorText;
        /// <summary>the device as opened, zero-terminated UTF-8</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 1024)] public byte[] Device;
        /// <summary>the request frame as sent</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 40)] public byte[] Request;
        /// <summary>every byte of the reply that arrived</summary>
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 520)] public byte[] Reply;
    }

    // The functions of one loaded library, as delegates over its exports.
    sealed class Functions
    {
        const CallingConvention Convention = CallingConvention.StdCall;
        [UnmanagedFunctionPointer(Convention)] internal delegate int PortAddress(int port, int address);
        [UnmanagedFunctionPointer(Convention)] internal delegate int PortAddressValue(int port, int address, int value);
        [UnmanagedFunctionPointer(Convention)] internal delegate int PortAddressByte(int port, int address, out byte value);
        [UnmanagedFunctionPointer(Convention)] internal delegate int PortAddressBuffer(int port, int address, byte[] buffer);
        [UnmanagedFunctionPointer(Convention)] internal delegate int PortBuffer(int port, byte[] buffer);
        [UnmanagedFunctionPointer(Convention)] internal delegate int ReadData(int port, int address, int unused, byte[] records);
        [UnmanagedFunctionPointer(Convention)] internal delegate int DesFunction(int mode, byte[] input, byte[] output);
        [UnmanagedFunctionPointer(Convention)] internal delegate byte DebugStart(byte[] path);
        [UnmanagedFunctionPointer(Convention)] internal delegate int Result();
        [UnmanagedFunctionPointer(Convention)] internal delegate IntPtr Handle(IntPtr handle);
        [UnmanagedFunctionPointer(Convention)] internal delegate void Procedure();
        [UnmanagedFunctionPointer(Convention)] internal delegate int LastCall(ref CallRecordStructure record);
        [UnmanagedFunctionPointer(Convention)] internal delegate IntPtr Text();

        internal readonly string Path;
        internal readonly PortAddress KX_CheckSelf, OnlineCheckFPC, KX_GetRecord, KX_ClearData, TQ37_SetPortTimeout,
            TQ37_SetPortKeep;
        internal readonly PortAddressValue SetChlFPC, SetResFPC, SetBuzzerFPC, SetRelayOnTimeFPC, SetModeRstFPC,
            SetMacFPC, KX_SetNumber;
        internal readonly PortAddressByte ReadChlFPC, ReadResFPC, ReadBuzzerFPC, ReadRelayOnTimeFPC, ReadModeRstFPC,
            ClearDataFPC;
        internal readonly PortAddressBuffer SetTimeFPC, ReadTimeFPC, SetTcpPrmFPC, ReadTcpPrmFPC, SetEthMacFPC,
            ReadEthMacFPC;
        internal readonly PortBuffer ReadMacFPC, TQ37_SetPortDevice;
        internal readonly ReadData ReadDataFPC;
        internal readonly DesFunction DesCode;
        internal readonly DebugStart KX_DebugStart;
        internal readonly Result KX_DebugEnd;
        internal readonly Handle KX_SetParentHandle;
        internal readonly Procedure KX_StopReadData;
        internal readonly LastCall TQ37_LastCall;
        internal readonly Text TQ37_Version;

        readonly IntPtr library;

        internal Functions(string path, IntPtr library)
        {
            Path = path;
            this.library = library;
            Get(out KX_CheckSelf, "KX_CheckSelf");
            Get(out OnlineCheckFPC, "OnlineCheckFPC");
            Get(out KX_GetRecord, "KX_GetRecord");
            Get(out KX_ClearData, "KX_ClearData");
            Get(out SetChlFPC, "SetChlFPC");
            Get(out ReadChlFPC, "ReadChlFPC");
            Get(out SetResFPC, "SetResFPC");
            Get(out ReadResFPC, "ReadResFPC");
            Get(out SetBuzzerFPC, "SetBuzzerFPC");
            Get(out ReadBuzzerFPC, "ReadBuzzerFPC");
            Get(out SetRelayOnTimeFPC, "SetRelayOnTimeFPC");
            Get(out ReadRelayOnTimeFPC, "ReadRelayOnTimeFPC");
            Get(out SetModeRstFPC, "SetModeRstFPC");
            Get(out ReadModeRstFPC, "ReadModeRstFPC");
            Get(out SetMacFPC, "SetMacFPC");
            Get(out ReadMacFPC, "ReadMacFPC");
            Get(out KX_SetNumber, "KX_SetNumber");
            Get(out SetTimeFPC, "SetTimeFPC");
            Get(out ReadTimeFPC, "ReadTimeFPC");
            Get(out SetTcpPrmFPC, "SetTcpPrmFPC");
            Get(out ReadTcpPrmFPC, "ReadTcpPrmFPC");
            Get(out SetEthMacFPC, "SetEthMacFPC");
            Get(out ReadEthMacFPC, "ReadEthMacFPC");
            Get(out ReadDataFPC, "ReadDataFPC");
            Get(out ClearDataFPC, "ClearDataFPC");
            Get(out DesCode, "DesCode");
            Get(out KX_DebugStart, "KX_DebugStart");
            Get(out KX_DebugEnd, "KX_DebugEnd");
            Get(out KX_SetParentHandle, "KX_SetParentHandle");
            Get(out KX_StopReadData, "KX_StopReadData");
            Get(out TQ37_SetPortDevice, "TQ37_SetPortDevice");
            Get(out TQ37_SetPortTimeout, "TQ37_SetPortTimeout");
            Get(out TQ37_SetPortKeep, "TQ37_SetPortKeep");
            Get(out TQ37_LastCall, "TQ37_LastCall");
            Get(out TQ37_Version, "TQ37_Version");
        }

        void Get<T>(out T function, string name) where T : class
        {
            IntPtr address = Loader.Symbol(library, name);
            if (address == IntPtr.Zero)
                throw new MissingMethodException("it has no function " + name
                    + ": it is older than this binding (" + typeof(Functions).Assembly.GetName().Version + ")");
            function = (T)(object)Marshal.GetDelegateForFunctionPointer(address, typeof(T));
        }
    }

    // Finds and loads the library, once per process; a failed load is tried
    // again at the next call, so that a host can correct what was missing.
    static class Loader
    {
        static readonly object gate = new object();
        static volatile Functions loaded;

        static bool Windows { get { return Environment.OSVersion.Platform != PlatformID.Unix
                                           && Environment.OSVersion.Platform != PlatformID.MacOSX; } }

        internal static string FileName { get { return Windows ? "TQ37.DLL" : "libtq37.so.1"; } }

        static string RuntimeIdentifier
        {
            get
            {
                if (Windows)
                    return IntPtr.Size == 4 ? "win-x86" : "win-x64";
                return IntPtr.Size == 4 ? "linux-x86" : "linux-x64";
            }
        }

        internal static Functions Functions { get { return loaded ?? Load(); } }

        // Where the library is looked for, in order, and why there.
        static List<KeyValuePair<string, string>> Candidates()
        {
            var found = new List<KeyValuePair<string, string>>();
            string named = Environment.GetEnvironmentVariable("TQ37_LIBRARY");
            if (!string.IsNullOrEmpty(named))
            {
                found.Add(new KeyValuePair<string, string>(named, "TQ37_LIBRARY"));
                return found;
            }
            string location = typeof(Loader).Assembly.Location;
            if (!string.IsNullOrEmpty(location))
            {
                string here = System.IO.Path.GetDirectoryName(location);
                string native = System.IO.Path.Combine("runtimes", RuntimeIdentifier, "native", FileName);
                found.Add(new KeyValuePair<string, string>(System.IO.Path.Combine(here, FileName), "beside Tq37.dll"));
                found.Add(new KeyValuePair<string, string>(System.IO.Path.Combine(here, native), "the runtimes folder beside Tq37.dll"));
                // Tq37.dll in lib/net45/ of the unpacked package: its own runtimes folder.
                found.Add(new KeyValuePair<string, string>(
                    System.IO.Path.GetFullPath(System.IO.Path.Combine(here, "..", "..", native)), "the package's runtimes folder"));
            }
            found.Add(new KeyValuePair<string, string>(FileName, "the system's library search"));
            return found;
        }

        internal static Functions Load()
        {
            Functions functions = loaded;
            if (functions != null)
                return functions;
            lock (gate)
            {
                if (loaded != null)
                    return loaded;
                var tried = new List<string>();
                foreach (var candidate in Candidates())
                {
                    string path = candidate.Key;
                    bool searched = candidate.Value == "the system's library search";
                    if (!searched && !File.Exists(path))
                    {
                        tried.Add(path + " (" + candidate.Value + "): no such file");
                        continue;
                    }
                    string error;
                    IntPtr library = Open(path, out error);
                    if (library == IntPtr.Zero)
                    {
                        tried.Add(path + " (" + candidate.Value + "): " + error);
                        continue;
                    }
                    try
                    {
                        loaded = new Functions(path, library);
                        return loaded;
                    }
                    catch (MissingMethodException e)
                    {
                        tried.Add(path + " (" + candidate.Value + "): " + e.Message);
                    }
                }
                throw new LibraryException("the tq37 library (" + FileName + ") cannot be loaded; tried "
                    + string.Join("; ", tried) + ". Set TQ37_LIBRARY to the library's path, or ship it beside"
                    + " Tq37.dll (the package's runtimes folder holds one for each platform).");
            }
        }

        static IntPtr Open(string path, out string error)
        {
            error = null;
            try
            {
                if (Windows)
                {
                    IntPtr module = Kernel32.LoadLibraryW(path);
                    if (module == IntPtr.Zero)
                        error = new System.ComponentModel.Win32Exception(Marshal.GetLastWin32Error()).Message;
                    return module;
                }
                return Dl.Open(path, out error);
            }
            catch (Exception e) when (e is DllNotFoundException || e is EntryPointNotFoundException
                                      || e is BadImageFormatException)
            {
                error = e.Message;
                return IntPtr.Zero;
            }
        }

        internal static IntPtr Symbol(IntPtr library, string name)
        {
            return Windows ? Kernel32.GetProcAddress(library, name) : Dl.Symbol(library, name);
        }

        static class Kernel32
        {
            [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true, ExactSpelling = true)]
            internal static extern IntPtr LoadLibraryW(string path);
            [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true, BestFitMapping = false)]
            internal static extern IntPtr GetProcAddress(IntPtr module, string name);
        }

        // dlopen and dlsym: in libdl.so.2 on older glibc, in libc.so.6 (and
        // still reachable through libdl.so.2) from glibc 2.34 on.
        static class Dl
        {
            const int Now = 2;
            static bool useLibc;

            // The loader's reason for a failed open is in dlerror() only until
            // the next dl call of the thread, and the runtime makes one to find
            // dlerror itself at its first call: dlerror is called once before
            // the open (which also drops an older reason), so that after a
            // failure nothing comes between the open and its reason.
            internal static IntPtr Open(string path, out string error)
            {
                IntPtr library = IntPtr.Zero;
                if (!useLibc)
                {
                    try
                    {
                        LibDl.dlerror();
                        library = LibDl.dlopen(path, Now);
                    }
                    catch (DllNotFoundException) { useLibc = true; }
                }
                if (useLibc)
                {
                    LibC.dlerror();
                    library = LibC.dlopen(path, Now);
                }
                error = library == IntPtr.Zero ? Error() : null;
                return library;
            }

            internal static IntPtr Symbol(IntPtr library, string name)
            {
                return useLibc ? LibC.dlsym(library, name) : LibDl.dlsym(library, name);
            }

            static string Error()
            {
                IntPtr text = useLibc ? LibC.dlerror() : LibDl.dlerror();
                return text == IntPtr.Zero ? "dlopen failed without a reason" : Marshal.PtrToStringAnsi(text);
            }

            static class LibDl
            {
                [DllImport("libdl.so.2")] internal static extern IntPtr dlopen(string path, int flags);
                [DllImport("libdl.so.2")] internal static extern IntPtr dlsym(IntPtr library, string name);
                [DllImport("libdl.so.2")] internal static extern IntPtr dlerror();
            }

            static class LibC
            {
                [DllImport("libc.so.6")] internal static extern IntPtr dlopen(string path, int flags);
                [DllImport("libc.so.6")] internal static extern IntPtr dlsym(IntPtr library, string name);
                [DllImport("libc.so.6")] internal static extern IntPtr dlerror();
            }
        }
    }
}
