// Client stand-in (to be written).
int main()
{
    return 0;
}
