// The C# binding against tq37-sim on pseudo-terminals, through the real
// libtq37.so.1 beside the test program. Each test starts its own virtual
// devices; TQ37_SIM names the tq37-sim program. Exit status 0 when every test
// passed.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Net;
using System.Runtime.InteropServices;
using System.Threading;
using Tq37;

sealed class Sim : IDisposable
{
    static int nextPort = 10;
    readonly Process process;
    readonly string folder;
    public readonly int Port;
    public readonly string Path;

    public Sim(params string[] arguments)
    {
        string program = Environment.GetEnvironmentVariable("TQ37_SIM");
        if (string.IsNullOrEmpty(program))
            throw new InvalidOperationException("TQ37_SIM names no tq37-sim");
        folder = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "tq37-cs-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        string pathFile = System.IO.Path.Combine(folder, "path");
        var start = new ProcessStartInfo(program,
            "--print-path-file " + pathFile + " " + string.Join(" ", arguments))
        {
            UseShellExecute = false,
            RedirectStandardOutput = true,
        };
        process = Process.Start(start);
        process.OutputDataReceived += (sender, e) => { };
        process.BeginOutputReadLine();
        var deadline = DateTime.UtcNow.AddSeconds(10);
        while (!File.Exists(pathFile))
        {
            if (process.HasExited || DateTime.UtcNow > deadline)
                throw new InvalidOperationException("tq37-sim " + string.Join(" ", arguments) + " did not come up");
            Thread.Sleep(10);
        }
        Port = nextPort++;
        Path = File.ReadAllText(pathFile).Trim();
        // Mono passes this on to the process environment that the library reads.
        Environment.SetEnvironmentVariable("TQ37_COM" + Port, Path);
    }

    public void Dispose()
    {
        Environment.SetEnvironmentVariable("TQ37_COM" + Port, null);
        if (!process.HasExited)
        {
            process.Kill();
            process.WaitForExit(10000);
        }
        Directory.Delete(folder, true);
    }
}

// A device server of the test's own: each TCP connection it takes on 127.0.0.1 reaches the
// simulator's line (a raw pseudo-terminal), and it counts them.
sealed class Bridge : IDisposable
{
    readonly System.Net.Sockets.TcpListener listener;
    readonly FileStream line;
    readonly Thread accepting, fromLine;
    volatile System.Net.Sockets.NetworkStream client;
    volatile bool stopped;
    int connections;
    public int Port { get { return ((IPEndPoint)listener.LocalEndpoint).Port; } }
    public int Connections { get { return Volatile.Read(ref connections); } }

    public Bridge(string path)
    {
        Process.Start(new ProcessStartInfo("stty", "-F " + path + " raw -echo") { UseShellExecute = false }).WaitForExit();
        line = new FileStream(path, FileMode.Open, FileAccess.ReadWrite, FileShare.ReadWrite, 1);
        listener = new System.Net.Sockets.TcpListener(IPAddress.Loopback, 0);
        listener.Start();
        // What the line sends goes to the connection of the moment.
        fromLine = new Thread(() => {
            var buffer = new byte[4096];
            try
            {
                int n;
                while (!stopped && (n = line.Read(buffer, 0, buffer.Length)) > 0)
                {
                    var to = client;
                    if (to != null)
                        try { to.Write(buffer, 0, n); } catch (IOException) { }
                }
            }
            catch (Exception) { }
        }) { IsBackground = true };
        accepting = new Thread(() => {
            try
            {
                while (!stopped)
                {
                    using (var connection = listener.AcceptTcpClient())
                    {
                        Interlocked.Increment(ref connections);
                        var stream = connection.GetStream();
                        client = stream;
                        var buffer = new byte[4096];
                        int n;
                        while ((n = stream.Read(buffer, 0, buffer.Length)) > 0)
                        {
                            line.Write(buffer, 0, n);
                            line.Flush();
                        }
                        client = null;
                    }
                }
            }
            catch (Exception) { }
        }) { IsBackground = true };
        fromLine.Start();
        accepting.Start();
    }

    public void Dispose()
    {
        stopped = true;
        listener.Stop();
        accepting.Join(5000);
        line.Dispose();
    }
}

static class Assert
{
    public static void Equal<T>(T expected, T actual, string what = "value")
    {
        if (!EqualityComparer<T>.Default.Equals(expected, actual))
            throw new Exception(what + ": expected " + expected + ", got " + actual);
    }

    public static void True(bool condition, string what)
    {
        if (!condition)
            throw new Exception(what);
    }

    public static E Throws<E>(Action action) where E : Exception
    {
        try
        {
            action();
        }
        catch (E e)
        {
            return e;
        }
        catch (Exception e)
        {
            throw new Exception("expected " + typeof(E).Name + ", got " + e.GetType().Name + ": " + e.Message);
        }
        throw new Exception("expected " + typeof(E).Name + ", nothing was thrown");
    }

    public static void Failure(Action action, int code, string name, string function)
    {
        var e = Throws<Tq37Exception>(action);
        Equal(code, e.Code, "Code");
        Equal(name, e.Name, "Name");
        Equal(function, e.Function, "Function");
    }
}

static class Tests
{
    static readonly byte[][] DefaultRecords = {
        new byte[] { 0x00, 0x12, 0xD6, 0x87 }, new byte[] { 0x00, 0x12, 0xD6, 0x88 },
        new byte[] { 0x01, 0xA0, 0x33, 0x01 }, new byte[] { 0x00, 0x00, 0x7B, 0x02 },
        new byte[] { 0x0F, 0xFF, 0x00, 0x01 },
    };

    static string Text(byte[][] records)
    {
        return string.Join(" ", records.Select(r => BitConverter.ToString(r)));
    }

    static byte[] Bytes(string hex)
    {
        return Enumerable.Range(0, hex.Length / 2).Select(i => Convert.ToByte(hex.Substring(2 * i, 2), 16)).ToArray();
    }

    static void ByteSettings()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            // name, the simulator's default for device 1, a value to write, get, set
            var settings = new[] {
                Tuple.Create("Channel", (byte)1, (byte)42, (Func<byte>)(() => d.Channel), (Action<byte>)(v => d.Channel = v)),
                Tuple.Create("Res", (byte)0, (byte)254, (Func<byte>)(() => d.Res), (Action<byte>)(v => d.Res = v)),
                Tuple.Create("Buzzer", (byte)1, (byte)0, (Func<byte>)(() => d.Buzzer), (Action<byte>)(v => d.Buzzer = v)),
                Tuple.Create("RelayOnTime", (byte)5, (byte)9, (Func<byte>)(() => d.RelayOnTime), (Action<byte>)(v => d.RelayOnTime = v)),
                Tuple.Create("ModeRst", (byte)0, (byte)128, (Func<byte>)(() => d.ModeRst), (Action<byte>)(v => d.ModeRst = v)),
            };
            foreach (var s in settings)
            {
                Assert.Equal(s.Item2, s.Item4(), s.Item1 + " default");
                s.Item5(s.Item3);
                Assert.Equal(s.Item3, s.Item4(), s.Item1 + " read back");
            }
        }
    }

    static void RecordIsTheRelayOnTimeReply()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            d.RelayOnTime = 7;
            Assert.Equal(0x0107, d.Record, "Record");
            Assert.True(d.Online(), "Online");
            d.Check();
        }
    }

    // The former name is the same setting, and the compiler warns of it.
    static void FormerNameIsObsolete()
    {
        var former = typeof(Device).GetProperty("RelayTime");
        var obsolete = (ObsoleteAttribute)Attribute.GetCustomAttribute(former, typeof(ObsoleteAttribute));
        Assert.True(obsolete != null && obsolete.Message.Contains("RelayOnTime") && !obsolete.IsError,
            "RelayTime is [Obsolete] and names RelayOnTime");
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
#pragma warning disable 618
            d.RelayTime = 12;
            Assert.Equal((byte)12, d.RelayOnTime, "RelayOnTime after RelayTime was set");
            Assert.Equal((byte)12, d.RelayTime, "RelayTime");
#pragma warning restore 618
        }
    }

    static void Clock()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            var written = new DateTime(2031, 5, 17, 8, 9, 10);
            d.Clock = written;
            TimeSpan ahead = d.Clock - written;
            Assert.True(ahead >= TimeSpan.Zero && ahead <= TimeSpan.FromSeconds(3), "clock read back " + ahead);
            Assert.Throws<ArgumentOutOfRangeException>(() => d.Clock = new DateTime(1999, 12, 31));
            Assert.Throws<ArgumentOutOfRangeException>(() => d.Clock = new DateTime(2100, 1, 1));
        }
    }

    static void NetworkReadWrite()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            Assert.Equal(new Network(IPAddress.Parse("192.168.1.101"), IPAddress.Parse("255.255.255.0"),
                                     IPAddress.Parse("192.168.1.1"), 5000), d.Network, "default network");
            var written = new Network { Ip = IPAddress.Parse("10.1.2.3"), Mask = IPAddress.Parse("255.255.0.0"),
                                        Gateway = IPAddress.Parse("10.1.0.254"), Port = 65535 };
            d.Network = written;
            Assert.Equal(written, d.Network, "network read back");
            written.Ip = IPAddress.IPv6Loopback;
            Assert.Throws<InvalidOperationException>(() => d.Network = written);
        }
    }

    static void NetworkBytes()
    {
        byte[] raw = { 192, 168, 1, 10, 255, 255, 255, 0, 192, 168, 1, 1, 0x13, 0x88 };
        byte[] copy = (byte[])raw.Clone();
        var network = Network.FromBytes(raw);
        Assert.Equal("ip 192.168.1.10, mask 255.255.255.0, gateway 192.168.1.1, port 5000", network.ToString());
        Assert.Equal(BitConverter.ToString(raw), BitConverter.ToString(network.ToBytes()));
        Assert.Equal(BitConverter.ToString(copy), BitConverter.ToString(raw), "caller's bytes");
        Assert.Throws<ArgumentException>(() => Network.FromBytes(new byte[13]));
    }

    static void Ethernet()
    {
        // written, read back
        var cases = new[] {
            Tuple.Create("0A:1B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F"),
            Tuple.Create("0a-1b-2c-3d-4e-5f", "0A:1B:2C:3D:4E:5F"),
            Tuple.Create("A1B2C3D4E5F6", "A1:B2:C3:D4:E5:F6"),
        };
        foreach (var c in cases)
        {
            using (var sim = new Sim())
            {
                var d = new Device(sim.Port, 1);
                Assert.Equal("02:00:5E:10:00:01", d.Ethernet, "default Ethernet address");
                d.Ethernet = c.Item1;
                Assert.Equal(c.Item2, d.Ethernet, "Ethernet read back");
            }
        }
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            foreach (string bad in new[] { "0A:1B:2C:3D:4E", "0A:1B-2C:3D:4E:5F", "0A1B2C3D4E5F00", "" })
                Assert.Throws<ArgumentException>(() => d.Ethernet = bad);
            Assert.Failure(() => d.Ethernet = "0G:1B:2C:3D:4E:5F", 5, "RC_HEX", "SetEthMacFPC");
        }
    }

    static void NumberAndRenumber()
    {
        using (var sim = new Sim("--address", "4"))
        {
            var d = new Device(sim.Port, 4);
            Assert.Equal((ushort)4, new Device(sim.Port).Number, "Number");
            d.Renumber(300);  // the reply comes from 300, the check confirms it
            Assert.Equal(300, d.Address, "Address after Renumber");
            d.Check();
            Assert.Equal((ushort)300, new Device(sim.Port).Number, "Number after Renumber");
            Assert.Failure(() => d.Renumber(0), 15, "RC_REPLY", "SetMacFPC");  // refused by the device
            Assert.Equal(300, d.Address, "Address after a refused Renumber");
            var any = new Device(sim.Port);
            any.Renumber(12);
            Assert.Equal(12, any.Address, "Address after Renumber through Any");
        }
    }

    static void SetNumberLegacy()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            foreach (ushort bad in new ushort[] { 0, 33, 0xFFFF })
                Assert.Failure(() => d.SetNumberLegacy(bad), 12, "RC_RANGE", "KX_SetNumber");
            Assert.Equal(1, d.Address, "Address after refused numbers");
            d.SetNumberLegacy(32);
            Assert.Equal(32, d.Address, "Address");
            d.Check();
        }
    }

    static void RecordsAndClear()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            Assert.Equal(Text(DefaultRecords), Text(d.Records()), "records");
            d.Clear();
            Assert.Equal(0, d.Records().Length, "records after Clear");
        }
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            d.ClearLegacy();
            Assert.Equal(0, d.Records().Length, "records after ClearLegacy");
        }
    }

    static void StrictCommandsToAny()
    {
        using (var sim = new Sim())
        {
            var any = new Device(sim.Port);
            Assert.Throws<InvalidOperationException>(() => any.Check());
            Assert.Throws<InvalidOperationException>(() => { int r = any.Record; });
            Assert.Throws<InvalidOperationException>(() => any.Clear());
            Assert.Throws<InvalidOperationException>(() => any.ClearLegacy());
            Assert.Equal(5, any.Records().Length, "records: nothing was sent");
        }
        Assert.Throws<ArgumentOutOfRangeException>(() => new Device(256, 1));
        Assert.Throws<ArgumentOutOfRangeException>(() => new Device(1, 0x10000));
    }

    static void Failures()
    {
        // simulator faults, the call, Code, Name, Function
        var cases = new[] {
            Tuple.Create("--silent", (Action<Device>)(d => d.Check()), 7, "RC_HEADER", "KX_CheckSelf"),
            Tuple.Create("--silent", (Action<Device>)(d => { byte c = d.Channel; }), 8, "RC_EXCHANGE", "ReadChlFPC"),
            Tuple.Create("--silent", (Action<Device>)(d => { int r = d.Record; }), -1, (string)null, "KX_GetRecord"),
            Tuple.Create("--damage-check", (Action<Device>)(d => d.Check()), 15, "RC_REPLY", "KX_CheckSelf"),
            Tuple.Create("--damage-check", (Action<Device>)(d => { byte b = d.Buzzer; }), 8, "RC_EXCHANGE", "ReadBuzzerFPC"),
            Tuple.Create("--wrong-address", (Action<Device>)(d => d.Records()), 15, "RC_REPLY", "ReadDataFPC"),
            Tuple.Create("--refuse", (Action<Device>)(d => d.Res = 3), 15, "RC_REPLY", "SetResFPC"),
            Tuple.Create("--refuse", (Action<Device>)(d => d.Online()), 15, "RC_REPLY", "OnlineCheckFPC"),
            Tuple.Create("", (Action<Device>)(d => d.Channel = 0xFF), 15, "RC_REPLY", "SetChlFPC"),
        };
        foreach (var c in cases)
        {
            using (var sim = c.Item1.Length > 0 ? new Sim(c.Item1) : new Sim())
                Assert.Failure(() => c.Item2(new Device(sim.Port, 1)), c.Item3, c.Item4, c.Item5);
        }
        using (var sim = new Sim("--silent"))
        {
            Assert.True(!new Device(sim.Port).Online(), "Online with no device answering");
            var e = Assert.Throws<Tq37Exception>(() => new Device(sim.Port, 1).ClearLegacy());
            Assert.True(e.Message.Contains("is the device powered, the address right"), e.Message);
        }
        Environment.SetEnvironmentVariable("TQ37_COM200", "/nonexistent/tq37-no-such-tty");
        var port = Assert.Throws<Tq37Exception>(() => new Device(200, 1).Online());
        Assert.Equal("RC_PORT", port.Name, "Name");
        Assert.True(port.Message.Contains("tq37-no-such-tty"), port.Message);
        Environment.SetEnvironmentVariable("TQ37_COM200", null);
    }

    static void Des()
    {
        // block, ciphertext under the built-in key (OpenSSL's DES-ECB of the same block)
        var cases = new[] {
            Tuple.Create("0123456789ABCDEF", "C290B99D116647A7"),
            Tuple.Create("0000000000000000", "88C9C40929089A87"),
        };
        foreach (var c in cases)
        {
            byte[] block = Bytes(c.Item1);
            Assert.Equal(c.Item2, BitConverter.ToString(Tq37.Des.Encrypt(block)).Replace("-", ""), "Encrypt");
            Assert.Equal(c.Item1, BitConverter.ToString(block).Replace("-", ""), "caller's block");
            Assert.Equal(c.Item1, BitConverter.ToString(Tq37.Des.Decrypt(Bytes(c.Item2))).Replace("-", ""), "Decrypt");
        }
        Assert.Throws<ArgumentException>(() => Tq37.Des.Encrypt(new byte[7]));
    }

    // The key setting is read when the library loads: a second process each.
    static void DesKeySetting()
    {
        // TQ37_DES_KEY, the expected output of the child
        var cases = new[] {
            Tuple.Create("133457799bbcdff1", "85E813540F0AB405"),
            Tuple.Create("133457799BBCDFF", "1 TQ37_DES_KEY DesCode"),
            Tuple.Create("13345779 BBCDFF1", "1 TQ37_DES_KEY DesCode"),
        };
        foreach (var c in cases)
        {
            var start = new ProcessStartInfo("mono", "--debug Tq37Tests.exe --des-child")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            start.EnvironmentVariables["TQ37_DES_KEY"] = c.Item1;
            using (var child = Process.Start(start))
            {
                string output = child.StandardOutput.ReadToEnd().Trim();
                child.WaitForExit();
                Assert.Equal(c.Item2, output, "with TQ37_DES_KEY=" + c.Item1);
            }
        }
    }

    static int DesChild()
    {
        try
        {
            Console.WriteLine(BitConverter.ToString(Tq37.Des.Encrypt(Bytes("0123456789ABCDEF"))).Replace("-", ""));
        }
        catch (Tq37Exception e)
        {
            Console.WriteLine(e.Code + " " + e.Name + " " + e.Function);
        }
        return 0;
    }

    static void Tracing()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            string path = Path.Combine(Path.GetTempPath(), "tq37-cs-trace-" + Guid.NewGuid().ToString("N") + ".log");
            try
            {
                using (new TraceFile(path))
                {
                    d.Channel = 6;
                    Assert.Equal((byte)6, d.Channel, "Channel");
                }
                d.Channel = 7;  // after Dispose: not traced
                string[] lines = File.ReadAllLines(path);
                Assert.Equal(2, lines.Length, "trace lines");
                Assert.True(lines.All(l => l.EndsWith("result 0", StringComparison.Ordinal)), string.Join("\n", lines));
            }
            finally
            {
                File.Delete(path);
            }
            Assert.Throws<IOException>(() => new TraceFile("/nonexistent/tq37-folder/trace.log"));
        }
    }


    // ---- Devices by path, time-outs per device, the call record

    static void DeviceByPath()
    {
        using (var sim = new Sim("--address", "3"))
        {
            int port;
            using (var d = new Device(sim.Path, 3))
            {
                port = d.Port;
                Assert.Equal(sim.Path, d.DeviceText, "DeviceText");
                Assert.True(d.Port > 200 && d.Port != sim.Port, "a COM number of the binding's own: " + d.Port);
                d.Channel = 9;
                Assert.Equal((byte)9, d.Channel, "Channel");
                Assert.Equal(sim.Path, CallRecord.Last().Device, "the device as opened");
                // the number is the binding's: refused to the host
                Assert.Throws<ArgumentException>(() => new Device(d.Port, 1));
                using (var same = new Device(sim.Path, 3))
                    Assert.Equal(d.Port, same.Port, "the same text and time-out share a number");
                using (var other = new Device(sim.Path, 3) { Timeout = TimeSpan.FromMilliseconds(200) })
                    Assert.True(other.Port != d.Port, "another time-out, another number");
            }
            var disposed = new Device(sim.Path, 3);
            disposed.Dispose();
            Assert.Throws<ObjectDisposedException>(() => { byte c = disposed.Channel; });
            Assert.Throws<InvalidOperationException>(() => new Device(sim.Port, 3) { Timeout = TimeSpan.FromSeconds(1) });
            foreach (var bad in new[] { TimeSpan.Zero, TimeSpan.FromSeconds(61), TimeSpan.FromMilliseconds(-5) })
                Assert.Throws<ArgumentOutOfRangeException>(() => new Device(sim.Path, 3) { Timeout = bad });
        }
        // A port the host numbered, given its device and time-out through Ports.
        using (var sim = new Sim())
        {
            Ports.SetDevice(199, sim.Path);
            Ports.SetTimeout(199, TimeSpan.FromMilliseconds(200));
            try
            {
                new Device(199, 1).Buzzer = 4;
                CallRecord call = CallRecord.Last();
                Assert.Equal(sim.Path, call.Device, "COM199's device");
                Assert.Equal(TimeSpan.FromMilliseconds(200), call.Timeout.Value, "COM199's time-out");
                Assert.Throws<ArgumentOutOfRangeException>(() => Ports.SetTimeout(199, TimeSpan.Zero));
            }
            finally
            {
                Ports.SetTimeout(199, null);
                Ports.SetDevice(199, null);
            }
            using (var own = new Device(sim.Path, 1))
                Assert.True(own.Port != 199, "the host numbered 199");
        }
        using (var url = new Device("tcp://localhost:4001"))
            Assert.Equal("tcp://127.0.0.1:4001", url.DeviceText, "URL with a numeric host");
        foreach (string bad in new[] { "", "tcp://localhost", "rfc2217://10.0.0.7:0", "/dev/x\0y" })
            Assert.Throws<ArgumentException>(() => new Device(bad));
    }

    // Keep: the calls of a device by URL share one connection to the server; null is the
    // URL's own ?keep=, through a host name too; 0 is one connection per call.
    static void KeepAServersConnection()
    {
        using (var sim = new Sim())
        using (var bridge = new Bridge(sim.Path))
        {
            var cases = new[] {
                Tuple.Create("", (int?)30, 1), Tuple.Create("", (int?)null, 3),
                Tuple.Create("?keep=30", (int?)null, 1), Tuple.Create("?keep=30", (int?)0, 3),
            };
            foreach (var c in cases)
            {
                string url = "tcp://localhost:" + bridge.Port + c.Item1;
                int before = bridge.Connections;
                using (var d = new Device(url, 1) { Keep = c.Item2 })
                {
                    Assert.Equal(c.Item2, d.Keep, "Keep");
                    Assert.Equal("tcp://127.0.0.1:" + bridge.Port + c.Item1, d.DeviceText, "DeviceText");
                    for (int i = 0; i < 3; ++i)
                        d.Check();
                }
                Assert.Equal(c.Item3, bridge.Connections - before, "connections for " + url + " keep " + c.Item2);
            }
        }
        foreach (int bad in new[] { -1, 3601 })
            Assert.Throws<ArgumentOutOfRangeException>(() => new Device("tcp://127.0.0.1:4001", 1) { Keep = bad });
        // The line's own sim: the bridge above reads its line.
        using (var sim = new Sim())
        {
            Assert.Throws<InvalidOperationException>(() => new Device(sim.Port, 1) { Keep = 30 });
            Ports.SetKeep(sim.Port, 30);  // a serial line: opened per call all the same
            new Device(sim.Port, 1).Check();
            Ports.SetKeep(sim.Port, null);
        }
    }

    // A silent device at 100 ms beside another at the default, from two threads.
    static void TimeoutPerDevice()
    {
        using (var silentSim = new Sim("--silent"))
        using (var talkingSim = new Sim())
        using (var silent = new Device(silentSim.Path, 1) { Timeout = TimeSpan.FromMilliseconds(100) })
        using (var talking = new Device(talkingSim.Path, 1))
        {
            Assert.Equal(TimeSpan.FromMilliseconds(100), silent.Timeout.Value, "Timeout");
            Exception failure = null;
            CallRecord silentRecord = null, talkingRecord = null;
            var times = new List<TimeSpan>();
            string message = null;
            var a = new Thread(() => {
                try
                {
                    for (int i = 0; i < 5; ++i)
                    {
                        var watch = Stopwatch.StartNew();
                        message = Assert.Throws<NoReplyException>(() => silent.Check()).Message;
                        times.Add(watch.Elapsed);
                    }
                    silentRecord = CallRecord.Last();
                }
                catch (Exception e) { failure = e; }
            });
            var b = new Thread(() => {
                try
                {
                    for (byte v = 0; v < 20; ++v)
                    {
                        talking.Buzzer = v;
                        Assert.Equal(v, talking.Buzzer, "Buzzer");
                    }
                    talkingRecord = CallRecord.Last();
                }
                catch (Exception e) { failure = e; }
            });
            a.Start(); b.Start(); a.Join(); b.Join();
            if (failure != null)
                throw failure;
            Assert.Equal(TimeSpan.FromMilliseconds(100), silentRecord.Timeout.Value, "the silent call's time-out");
            Assert.Equal("no reply", silentRecord.Fault, "Fault");
            Assert.True(message.Contains("within 100 ms"), message);
            Assert.True(times.Max() < TimeSpan.FromMilliseconds(600), "silent calls took up to " + times.Max());
            Assert.Equal(TimeSpan.FromSeconds(1), talkingRecord.Timeout.Value, "the default time-out");
            Assert.Equal(0, talkingRecord.Result, "Result");
        }
    }

    static void ErrorTexts()
    {
        string missing = "/nonexistent/tq37-ttyUSB9";
        var e = Assert.Throws<PortException>(() => new Device(missing, 1).Check());
        Assert.Equal(2, e.OsError, "OsError");
        Assert.Equal(missing, e.Device, "Device");
        Assert.Equal("KX_CheckSelf: RC_PORT (1): " + missing + " cannot be used (open: No such file or directory):"
            + " no such device: is it plugged in, is the path right?", e.Message);
        // variable, value, sentence; on COM0, which has no default device. A child process
        // each: .NET and Mono take an empty value for the removal of the variable.
        var settings = new[] {
            Tuple.Create("TQ37_COM0", "", "COM0: TQ37_COM0: set but empty; nothing was opened"),
            Tuple.Create("TQ37_TIMEOUT_MS", "100ms", "COM0: TQ37_TIMEOUT_MS: not a whole number of milliseconds from 1 to 60000; nothing was opened"),
        };
        foreach (var c in settings)
        {
            var start = new ProcessStartInfo("mono", "Tq37Tests.exe --setting-child")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            start.EnvironmentVariables["TQ37_COM0"] = "/nonexistent/tq37-com0";
            start.EnvironmentVariables[c.Item1] = c.Item2;
            using (var child = Process.Start(start))
            {
                string output = child.StandardOutput.ReadToEnd().Trim();
                child.WaitForExit();
                Assert.True(output.StartsWith("PortException 0 ", StringComparison.Ordinal) && output.Contains(c.Item3), output);
            }
        }
        using (var sim = new Sim("--silent"))
        {
            var none = Assert.Throws<NoReplyException>(() => new Device(sim.Path, 4) { Timeout = TimeSpan.FromMilliseconds(250) }.ClearLegacy());
            Assert.Equal("KX_ClearData: RC_HEADER (7): no reply from address 4 on " + sim.Path + " within 250 ms: is the"
                + " device powered, the address right, the cable connected?", none.Message);
            var record = Assert.Throws<NoReplyException>(() => { int r = new Device(sim.Path, 4).Record; });
            Assert.Equal(-1, record.ErrorCode, "ErrorCode of KX_GetRecord");
        }
    }

    // As nobody (the tests run as root in CI, and root opens anything), or a file of mode 0.
    static void PermissionDenied()
    {
        using (var sim = new Sim())
        {
            string path = sim.Path;
            ProcessStartInfo start;
            string folder = null;
            if (Environment.UserName == "root")
            {
                // nobody may not enter the build's folders (a clone in a 0700 folder): the child
                // runs copies of the programs and the library from a folder anyone may enter.
                folder = System.IO.Path.Combine(System.IO.Path.GetTempPath(), "tq37-cs-" + Guid.NewGuid().ToString("N"));
                Directory.CreateDirectory(folder);
                Process.Start("chmod", "755 " + folder).WaitForExit();
                foreach (string name in new[] { "Tq37Tests.exe", "Tq37.dll", "libtq37.so.1" })
                    File.Copy(System.IO.Path.Combine(AppDomain.CurrentDomain.BaseDirectory, name), System.IO.Path.Combine(folder, name));
                start = new ProcessStartInfo("setpriv", "--reuid=nobody --regid=nogroup --clear-groups mono Tq37Tests.exe --open-child " + path);
                start.WorkingDirectory = folder;
            }
            else
            {
                path = System.IO.Path.GetTempFileName();
                File.WriteAllText(path, "");
                Process.Start("chmod", "000 " + path).WaitForExit();
                start = new ProcessStartInfo("mono", "Tq37Tests.exe --open-child " + path);
            }
            start.UseShellExecute = false;
            start.RedirectStandardOutput = true;
            try
            {
                using (var child = Process.Start(start))
                {
                    string output = child.StandardOutput.ReadToEnd().Trim();
                    child.WaitForExit();
                    Assert.True(output.StartsWith("PortException 13 KX_CheckSelf: RC_PORT (1): " + path
                        + " cannot be used (open: Permission denied): permission denied: may you open it?", StringComparison.Ordinal), output);
                }
            }
            finally
            {
                if (folder != null)
                    Directory.Delete(folder, true);
            }
        }
    }

    static int SettingChild()
    {
        try
        {
            new Device(0, 1).Check();
            Console.WriteLine("opened");
        }
        catch (PortException e)
        {
            Console.WriteLine(e.GetType().Name + " " + e.OsError + " " + e.Message);
        }
        return 0;
    }

    static int OpenChild(string path)
    {
        try
        {
            new Device(path, 1).Check();
            Console.WriteLine("opened");
        }
        catch (PortException e)
        {
            Console.WriteLine(e.GetType().Name + " " + e.OsError + " " + e.Message);
        }
        return 0;
    }

    // TQ37_RECORD_LAYOUT: sizeof(TQ37_CALL_RECORD) and each field's offsetof, from a C program.
    static void CallRecordLayout()
    {
        string layout = Environment.GetEnvironmentVariable("TQ37_RECORD_LAYOUT");
        Assert.True(!string.IsNullOrEmpty(layout), "TQ37_RECORD_LAYOUT names the C layout (run through bindings/run-tests)");
        var fields = typeof(CallRecordStructure).GetFields();
        var mine = new List<string> { Marshal.SizeOf(typeof(CallRecordStructure)).ToString() };
        mine.AddRange(fields.Select(f => Marshal.OffsetOf(typeof(CallRecordStructure), f.Name).ToString()));
        Assert.Equal(layout, string.Join(" ", mine), "size and offsets");
        Assert.Equal(null, CallRecordInAnotherThread(), "a thread that made no call has no record");
        Assert.Equal("1.0.0.1", Native.TQ37_Version(), "TQ37_Version");
    }

    static CallRecord CallRecordInAnotherThread()
    {
        CallRecord seen = null;
        var thread = new Thread(() => seen = CallRecord.Last());
        thread.Start();
        thread.Join();
        return seen;
    }

    static void RawLayerGuards()
    {
        using (var sim = new Sim())
        {
            Assert.Throws<ArgumentNullException>(() => Native.ReadTimeFPC(sim.Port, 1, null));
            Assert.Throws<ArgumentException>(() => Native.ReadTimeFPC(sim.Port, 1, new byte[11]));
            Assert.Throws<ArgumentException>(() => Native.ReadDataFPC(sim.Port, 1, 0, new byte[1016]));
            Assert.Throws<ArgumentException>(() => Native.DesCode('0', new byte[16], new byte[16]));
            Assert.Equal(0, Native.ReadTimeFPC(sim.Port, 1, new byte[12]), "ReadTimeFPC with 12 bytes");
        }
    }

    // A UTC time is written as this computer's local time: in a zone 5:30 east of UTC.
    static void UtcClock()
    {
        using (var sim = new Sim())
        {
            var start = new ProcessStartInfo("mono", "Tq37Tests.exe --clock-child " + sim.Path)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            start.EnvironmentVariables["TZ"] = "Asia/Kolkata";
            using (var child = Process.Start(start))
            {
                string output = child.StandardOutput.ReadToEnd().Trim();
                child.WaitForExit();
                double seconds;
                Assert.True(double.TryParse(output, System.Globalization.NumberStyles.Float,
                                            System.Globalization.CultureInfo.InvariantCulture, out seconds)
                            && seconds >= 0 && seconds <= 3, "the clock read back is off by " + output);
            }
        }
    }

    static int ClockChild(string path)
    {
        using (var d = new Device(path, 1))
        {
            d.Clock = new DateTime(2031, 5, 17, 8, 9, 10, DateTimeKind.Utc);
            Console.WriteLine((d.Clock - new DateTime(2031, 5, 17, 13, 39, 10)).TotalSeconds
                .ToString(System.Globalization.CultureInfo.InvariantCulture));
        }
        return 0;
    }

    // The library cannot be loaded: a Tq37Exception that names where it looked and why it did
    // not load there, on every call. A file that is there but is no library gets the loader's
    // own reason (dlerror: "PATH: invalid ELF header").
    static void LibraryNotLoaded()
    {
        string junk = System.IO.Path.GetTempFileName();
        File.WriteAllText(junk, string.Concat(Enumerable.Repeat("no library ", 20)));
        var cases = new[] {
            Tuple.Create("/nonexistent/libtq37.so.1", "/nonexistent/libtq37.so.1 (TQ37_LIBRARY): no such file."),
            Tuple.Create(junk, junk + " (TQ37_LIBRARY): " + junk + ": "),
        };
        try
        {
            foreach (var c in cases)
            {
                var start = new ProcessStartInfo("mono", "Tq37Tests.exe --library-child")
                {
                    UseShellExecute = false,
                    RedirectStandardOutput = true,
                };
                start.EnvironmentVariables["TQ37_LIBRARY"] = c.Item1;
                using (var child = Process.Start(start))
                {
                    string output = child.StandardOutput.ReadToEnd().Trim();
                    child.WaitForExit();
                    Assert.Equal(0, child.ExitCode, "exit code");
                    Assert.True(output.StartsWith("LibraryException -2 the tq37 library (libtq37.so.1) cannot be loaded;"
                        + " tried " + c.Item2, StringComparison.Ordinal), output);
                    Assert.True(!output.Contains("dlopen failed"), "the loader's reason: " + output);
                    Assert.True(output.EndsWith("\nagain LibraryException", StringComparison.Ordinal), output);
                }
            }
        }
        finally
        {
            File.Delete(junk);
        }
    }

    static int LibraryChild()
    {
        try
        {
            new Device(3, 1).Check();
        }
        catch (Tq37Exception e)
        {
            Console.WriteLine(e.GetType().Name + " " + e.ErrorCode + " " + e.Message);
        }
        // another thread, another call: the same exception, not a dead thread
        string again = null;
        var thread = new Thread(() => {
            try { byte c = new Device(4, 1).Channel; }
            catch (Tq37Exception e) { again = e.GetType().Name; }
        });
        thread.Start();
        thread.Join();
        Console.WriteLine("again " + again);
        return 0;
    }

    static void TraceNesting()
    {
        using (var sim = new Sim())
        {
            var d = new Device(sim.Port, 1);
            string older = System.IO.Path.GetTempFileName(), newer = System.IO.Path.GetTempFileName();
            try
            {
                var first = new TraceFile(older);
                var second = new TraceFile(newer);  // takes the older one's place
                first.Dispose();
                d.Channel = 3;
                second.Dispose();
                d.Channel = 4;
                Assert.Equal(0, File.ReadAllLines(older).Length, "lines in the older trace");
                string[] lines = File.ReadAllLines(newer);
                Assert.Equal(1, lines.Length, "lines in the newer trace");
                Assert.True(lines[0].EndsWith("result 0", StringComparison.Ordinal), lines[0]);
            }
            finally
            {
                File.Delete(older);
                File.Delete(newer);
            }
        }
    }

    static int Main(string[] arguments)
    {
        if (arguments.Length == 1 && arguments[0] == "--des-child")
            return DesChild();
        if (arguments.Length == 1 && arguments[0] == "--library-child")
            return LibraryChild();
        if (arguments.Length == 1 && arguments[0] == "--setting-child")
            return SettingChild();
        if (arguments.Length == 2 && arguments[0] == "--open-child")
            return OpenChild(arguments[1]);
        if (arguments.Length == 2 && arguments[0] == "--clock-child")
            return ClockChild(arguments[1]);
        var tests = new List<Tuple<string, Action>> {
            Tuple.Create("ByteSettings", (Action)ByteSettings),
            Tuple.Create("RecordIsTheRelayOnTimeReply", (Action)RecordIsTheRelayOnTimeReply),
            Tuple.Create("FormerNameIsObsolete", (Action)FormerNameIsObsolete),
            Tuple.Create("Clock", (Action)Clock),
            Tuple.Create("NetworkReadWrite", (Action)NetworkReadWrite),
            Tuple.Create("NetworkBytes", (Action)NetworkBytes),
            Tuple.Create("Ethernet", (Action)Ethernet),
            Tuple.Create("NumberAndRenumber", (Action)NumberAndRenumber),
            Tuple.Create("SetNumberLegacy", (Action)SetNumberLegacy),
            Tuple.Create("RecordsAndClear", (Action)RecordsAndClear),
            Tuple.Create("StrictCommandsToAny", (Action)StrictCommandsToAny),
            Tuple.Create("Failures", (Action)Failures),
            Tuple.Create("Des", (Action)Des),
            Tuple.Create("DesKeySetting", (Action)DesKeySetting),
            Tuple.Create("Tracing", (Action)Tracing),
            Tuple.Create("DeviceByPath", (Action)DeviceByPath),
            Tuple.Create("TimeoutPerDevice", (Action)TimeoutPerDevice),
            Tuple.Create("KeepAServersConnection", (Action)KeepAServersConnection),
            Tuple.Create("ErrorTexts", (Action)ErrorTexts),
            Tuple.Create("PermissionDenied", (Action)PermissionDenied),
            Tuple.Create("CallRecordLayout", (Action)CallRecordLayout),
            Tuple.Create("RawLayerGuards", (Action)RawLayerGuards),
            Tuple.Create("UtcClock", (Action)UtcClock),
            Tuple.Create("LibraryNotLoaded", (Action)LibraryNotLoaded),
            Tuple.Create("TraceNesting", (Action)TraceNesting),
        };
        int failed = 0;
        foreach (var test in tests)
        {
            try
            {
                test.Item2();
                Console.WriteLine("PASS  " + test.Item1);
            }
            catch (Exception e)
            {
                ++failed;
                Console.WriteLine("FAIL  " + test.Item1 + ": " + e);
            }
        }
        Console.WriteLine((tests.Count - failed) + " passed, " + failed + " failed");
        return failed == 0 ? 0 : 1;
    }
}
