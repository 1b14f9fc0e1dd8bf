// A host as a user of the .nupkg writes it: compiled against the package's
// lib/net45/Tq37.dll alone, run with the native library from the package's
// runtimes/ folder. usage: PackagedHost.exe DEVICE_PATH PACKAGE_ROOT
using System;
using System.IO;
using Tq37;

static class PackagedHost
{
    static int Main(string[] arguments)
    {
        string path = arguments[0], root = Path.GetFullPath(arguments[1]);
        using (var device = new Device(path, 1) { Timeout = TimeSpan.FromMilliseconds(300) })
        {
            device.Channel = 17;
            byte channel = device.Channel;
            CallRecord call = CallRecord.Last();
            string library = Native.LibraryPath;
            Console.WriteLine("channel " + channel);
            Console.WriteLine("library " + library);
            Console.WriteLine("device " + call.Device + " time-out " + call.Timeout.Value.TotalMilliseconds + " ms");
            try
            {
                new Device(path, 9) { Timeout = TimeSpan.FromMilliseconds(50) }.Check();
                return 1;
            }
            catch (NoReplyException e)
            {
                Console.WriteLine(e.Message);
            }
            string expected = Path.Combine(root, "runtimes", "linux-x64", "native", "libtq37.so.1");
            return channel == 17 && library == expected && call.Device == path ? 0 : 1;
        }
    }
}
