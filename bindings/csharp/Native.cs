// The 30 functions of the tq37 library, declared once for every platform:
// "tq37" is TQ37.DLL on Windows (stdcall, undecorated names) and libtq37.so.1
// on Linux (through Tq37.dll.config under Mono, through the resolver below
// under .NET; where the stdcall convention does not exist it is ignored).
using System;
using System.Reflection;
using System.Runtime.InteropServices;

[assembly: AssemblyTitle("Tq37")]
[assembly: AssemblyDescription("C# binding of the tq37 device-communication library")]
[assembly: AssemblyVersion("1.0.0.1")]
[assembly: AssemblyFileVersion("1.0.0.1")]

namespace Tq37
{
    /// <summary>
    /// The library's functions as they are. Buffers the library writes, the
    /// setters' texts among them (they are converted in place), are byte arrays
    /// of the caller: hand each call a fresh one of at least the size that
    /// tq37.h states. Results are the RC_ codes of tq37.h.
    /// </summary>
    public static class Native
    {
        const string Library = "tq37";
        const CallingConvention Convention = CallingConvention.StdCall;

        static Native()
        {
            Loader.Register(typeof(Native).Assembly);
        }

        // ---- Checks and the record value
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int KX_CheckSelf(int port, int address);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int OnlineCheckFPC(int port, int address);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int KX_GetRecord(int port, int address);

        // ---- One-byte settings
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetChlFPC(int port, int address, int value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadChlFPC(int port, int address, out byte value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetResFPC(int port, int address, int value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadResFPC(int port, int address, out byte value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetBuzzerFPC(int port, int address, int value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadBuzzerFPC(int port, int address, out byte value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetRelayOnTimeFPC(int port, int address, int value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadRelayOnTimeFPC(int port, int address, out byte value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetModeRstFPC(int port, int address, int value);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadModeRstFPC(int port, int address, out byte value);

        // ---- Device number
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetMacFPC(int port, int address, int number);
        /// <summary>number: 2 bytes, high byte first.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadMacFPC(int port, byte[] number);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int KX_SetNumber(int port, int address, int number);

        // ---- Hexadecimal-text values: 12 characters (40 for the network block)
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetTimeFPC(int port, int address, byte[] text12);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadTimeFPC(int port, int address, byte[] text12);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetTcpPrmFPC(int port, int address, byte[] text40);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadTcpPrmFPC(int port, int address, byte[] text40);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int SetEthMacFPC(int port, int address, byte[] text12);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadEthMacFPC(int port, int address, byte[] text12);

        // ---- Records and clearing
        /// <summary>records: 1017 bytes always suffice.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ReadDataFPC(int port, int address, int unused, byte[] records);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int KX_ClearData(int port, int address);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int ClearDataFPC(int port, int address, out byte echo);

        // ---- DES: input 16 characters, output 17 bytes (16 characters and a zero)
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int DesCode(int mode, byte[] input, byte[] output);

        // ---- Host hooks
        /// <summary>path: a zero-terminated 8-bit path. Returns 1 when the file was created.</summary>
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern byte KX_DebugStart(byte[] path);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern int KX_DebugEnd();
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern IntPtr KX_SetParentHandle(IntPtr handle);
        [DllImport(Library, CallingConvention = Convention, ExactSpelling = true)]
        public static extern void KX_StopReadData();
    }

    // Where the runtime has System.Runtime.InteropServices.NativeLibrary
    // (.NET Core 3 and later), "tq37" is resolved to libtq37.so.1 first: its
    // own probing tries only libtq37.so, which only a -dev package installs.
    // The code reaches the class through reflection, so that the same source
    // compiles for .NET Framework and netstandard2.0, where it does not exist;
    // Mono uses the dllmap of Tq37.dll.config instead.
    static class Loader
    {
        static MethodInfo tryLoad;

        internal static void Register(Assembly assembly)
        {
            Type nativeLibrary = Type.GetType("System.Runtime.InteropServices.NativeLibrary", false);
            Type resolverType = Type.GetType("System.Runtime.InteropServices.DllImportResolver", false);
            if (nativeLibrary == null || resolverType == null)
                return;
            tryLoad = nativeLibrary.GetMethod("TryLoad", new[] {
                typeof(string), typeof(Assembly), typeof(DllImportSearchPath?),
                typeof(IntPtr).MakeByRefType() });
            MethodInfo setResolver = nativeLibrary.GetMethod("SetDllImportResolver",
                new[] { typeof(Assembly), resolverType });
            if (tryLoad == null || setResolver == null)
                return;
            MethodInfo resolve = typeof(Loader).GetMethod("Resolve",
                BindingFlags.NonPublic | BindingFlags.Static);
            setResolver.Invoke(null, new object[] {
                assembly, Delegate.CreateDelegate(resolverType, resolve) });
        }

        // IntPtr.Zero hands the name back to the runtime's own probing.
        static IntPtr Resolve(string name, Assembly assembly, DllImportSearchPath? searchPath)
        {
            if (name != "tq37" || Environment.OSVersion.Platform != PlatformID.Unix)
                return IntPtr.Zero;
            object[] arguments = { "libtq37.so.1", assembly, searchPath, IntPtr.Zero };
            if ((bool)tryLoad.Invoke(null, arguments))
                return (IntPtr)arguments[3];
            return IntPtr.Zero;
        }
    }
}
