package com.vantorel.kdl;

/** The natives of the security library, declared as a Java program that uses it declares them. */
public class QVBasic {
    static {
        System.loadLibrary("VtrSecurityWrapper");
    }

    public native int Initialize(String configFile);

    public native void Finalize();

    public native void ShowConfig();

    public native int Login(String engineName, String param, String pin, String dn, int flags);

    public native int Logout();

    public native String GetErrorString(int code);

    public native int Pkcs7Sign(boolean qualified, boolean detached, String in, String out);

    public native int PDFSign(boolean qualified, String in, String out);

    public native String Verify(String in, String out);
}
